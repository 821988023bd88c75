/*
 * Picks the newest usage document from two stored copies, asks the plan endpoint when neither is
 * recent enough, and shapes the result for display. usage does one look from start to end under an
 * async lock: it reads the file, perhaps fetches and saves, then picks again and builds the view.
 * with_forecast is a separate step that takes a finished view and adds to it. File reads and the
 * ledger scan go through runtime::blocking, away from the coroutines' own threads. bind must run
 * before either coroutine, as both locks live in the bound State.
 */
#include "services/usage.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "services/forecast.hpp"

namespace corvantis::usage {
namespace {

using json = nlohmann::json;

// Age in milliseconds (ten minutes) below which a copy is shown without asking the endpoint.
constexpr std::int64_t kReuse = 600'000;

bound::Bound<State> bound_state;

runtime::AsyncMutex& usage_lock() {
  return bound_state->lock;
}

State::Ledger& ledger() {
  return bound_state->ledger;
}

// One candidate document. Its name views a string literal, so it stays valid however long the
// Source is kept.
struct Source {
  std::int64_t at;
  json doc;
  std::string_view name;
};

// The newer of our copy and the agent CLI's; the CLI's on equal times.
std::optional<Source> pick(const UsageFile& f) {
  std::optional<Source> ours;
  if (!f.data.is_null()) ours = Source{f.fetched_ms, f.data, "corvantis"};
  auto theirs = claude_cached_usage();
  if (theirs && (!ours || theirs->first >= ours->at))
    return Source{theirs->first, std::move(theirs->second), "claude code"};
  return ours;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::string to_file(const UsageFile& f) {
  return util::dump(described::to_json(f));
}

std::filesystem::path usage_path() {
  return util::data_dir() / "usage.json";
}

std::optional<std::pair<std::int64_t, json>> claude_cached_usage() {
  const auto config = proc::claude_config();
  const auto& cached = util::member(config, "cachedUsageUtilization");
  const auto at = util::as_i64(util::member(cached, "fetchedAtMs"));
  // Without a time the copy can't be ranked against ours, so it counts as absent.
  if (!at) return std::nullopt;
  return std::pair{*at, util::member(cached, "utilization")};
}

json usage_view(const json& doc, std::int64_t fetched, std::string_view source, std::int64_t now_ms) {
  json view = {{"limits", util::member(doc, "limits")},
               {"extra_usage", util::member(doc, "extra_usage")},
               {"fetched", fetched},
               {"source", source}};
  auto& limits = view["limits"];
  if (limits.is_array())
    for (auto& l : limits) {
      const auto& resets = util::member(l, "resets_at");
      if (!resets.is_string()) continue;
      const auto at = util::rfc3339_ms(resets.get_ref<const std::string&>());
      // Only a reset strictly before now zeroes the limit; one without a readable time stays as it
      // was.
      if (!at || *at >= now_ms) continue;
      l["percent"] = 0;
      l["severity"] = "normal";
      l["reset"] = true;
    }
  return view;
}

// The shift stops at 4, so a long run of failures can't overflow it: 1 failure gives 120 s, 3 give
// 480 s, and 5 give 120 << 4 = 1,920, cut to 1,800 s.
std::int64_t backoff_ms(std::uint32_t fails) {
  if (fails == 0) return 120'000;
  return std::min<std::int64_t>(120LL << std::min<std::uint32_t>(fails - 1, 4), 1'800) * 1000;
}

runtime::task<std::expected<json, std::string>> usage(outside::Client client, std::string token) {
  // Held through the request and the save, so no other call reads the file between them.
  auto guard = co_await usage_lock().lock();
  const auto now = util::now_ms();
  auto look = [] {
    auto file = files::read_json<UsageFile>(usage_path());
    auto source = pick(file);
    return std::pair{std::move(file), std::move(source)};
  };
  auto looked = co_await runtime::blocking(look);
  auto file = std::move(looked.first);
  const auto first = std::move(looked.second);
  const bool fresh = first && now - first->at < kReuse;
  const auto wait = backoff_ms(file.fails);
  // The wait applies only after a failure; with none, the age of the newer copy alone decides.
  if (!fresh && (file.fails == 0 || now - file.last_attempt_ms >= wait)) {
    file.last_attempt_ms = now;
    outside::Request req{.url = outside::base_url("anthropic", "https://api.anthropic.com") + "/api/oauth/usage",
                         .headers = {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}}};
    auto reply = co_await client.get_json(std::move(req));
    if (reply) {
      file.data = std::move(*reply);
      file.fetched_ms = now;
      file.fails = 0;
      file.error.reset();
    } else {
      // The last good data and its time are left in place, so a failure still leaves something to
      // show.
      ++file.fails;
      file.error = outside::redact(reply.error(), token);
    }
    // A failed write only means that the next call decides again.
    auto save = [bytes = to_file(file)] { (void)store::write_atomic(usage_path(), bytes); };
    co_await runtime::blocking(std::move(save));
  }
  // fails may have changed above, so the wait is worked out anew. Minutes are cut and one is
  // added: 90 s left reads 2m, none left reads 1m.
  const auto remaining = std::max<std::int64_t>(0, file.last_attempt_ms + backoff_ms(file.fails) - now);
  const auto next_try = fmt::format("next try in {}m", remaining / 60'000 + 1);
  auto again = [&file] { return pick(file); };
  // Picked again because a successful request has replaced our copy, and the CLI may have written
  // a newer one meanwhile.
  const auto source = co_await runtime::blocking(again);
  if (!source) {
    if (!file.error) co_return std::unexpected(std::string("no usage data yet"));
    co_return std::unexpected(fmt::format("{} ({})", *file.error, next_try));
  }
  auto view = usage_view(source->doc, source->at, source->name, now);
  if (file.fails > 0 && file.error) view["stale"] = fmt::format("{} ({})", *file.error, next_try);
  co_return view;
}

runtime::task<json> with_forecast(json view) {
  const auto& limits = util::member(view, "limits");
  if (!limits.is_array()) co_return view;
  auto weekly =
      std::ranges::find_if(limits, [](const json& l) { return util::is_text(util::member(l, "kind"), "weekly_all"); });
  if (weekly == limits.end()) co_return view;
  const auto& percent = util::member(*weekly, "percent");
  const auto& resets = util::member(*weekly, "resets_at");
  if (!percent.is_number() || !resets.is_string()) co_return view;
  const auto reset = util::rfc3339_ms(resets.get_ref<const std::string&>());
  if (!reset) co_return view;
  const double pct = percent.get<double>();
  auto job = [reset = *reset, pct] {
    auto& box = ledger();
    // The scan changes the ledger that the forecast then reads, so both run under one lock. A
    // std::mutex will do, as the job never suspends.
    std::lock_guard g(box.lock);
    const auto now = util::now_ms();
    box.ledger.scan(util::home() / ".claude" / "projects", now,
                    static_cast<unsigned>(util::env_ms("CORVANTIS_LEDGER_THREADS", 0)));
    return forecast::to_json(box.ledger.forecast(now, reset, pct));
  };
  try {
    auto f = co_await runtime::blocking(std::move(job));
    view["forecast"] = json::parse(f.dump());
  } catch (const std::exception&) {
    // No forecast this time; the usage itself is still shown.
  }
  co_return view;
}

}  // namespace corvantis::usage
