/*
 * Records which sessions are running, so that those alive before a restart can be offered again.
 * track_running first merges the previous running.json into the pending restore list, saves and
 * publishes that list, and only then starts its endless loop of rewriting running.json; the other
 * order would overwrite the old entries before they were read. post_restore hands out a copy of
 * the list, and post_restore_done empties it and deletes its file. The handlers and the tracker
 * share the list through the bound State, under its mutex.
 */
#include "sessions/tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "sessions/registry.hpp"

namespace corvantis::tracker {
namespace {

using nlohmann::json;

bound::Bound<State> bound_state;

State& restore_list() {
  return *bound_state;
}

using util::member;

// `seen` as a signed 64-bit integer; anything else counts as 0.
std::int64_t seen_of(const json& j) {
  const auto& s = member(j, "seen");
  if (s.is_number_unsigned())
    return s.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? 0 : s.get<std::int64_t>();
  if (s.is_number_integer()) return s.get<std::int64_t>();
  return 0;
}
// Tells a real 0 from a value that seen_of merely counts as 0, so that only real stamps set the
// newest one in to_restore.
bool seen_valid(const json& j) {
  const auto& s = member(j, "seen");
  return s.is_number_integer() &&
         !(s.is_number_unsigned() && s.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

std::string running_text(const Running& map) {
  json arr = json::array();
  for (const auto& [id, e] : map) arr.push_back(e);
  return util::dump(arr);
}

std::int64_t now_secs() {
  return util::now_ms() / 1000;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::filesystem::path running_path() {
  return util::data_dir() / "running.json";
}
std::filesystem::path pending_path() {
  return util::data_dir() / "restore.json";
}

void remember(Running& map, const std::vector<registry::LocalSession>& live, std::int64_t now) {
  using registry::LocalSession;
  for (const auto& s : live) {
    if (!s.id) continue;
    // Folder and name as the registry gave them, whatever their type.
    map.insert_or_assign(*s.id, json{{"cwd", record::raw(s, &LocalSession::cwd)},
                                     {"id", *s.id},
                                     {"name", record::raw(s, &LocalSession::name)},
                                     {"seen", now}});
  }
  // A session seen at 1000 is kept at 1059 and dropped at 1060. The delay carries sessions over a
  // listing that came back empty because it failed.
  std::erase_if(map, [&](const auto& kv) {
    const auto& s = kv.second["seen"];
    return now - (s.is_number_integer() ? s.template get<std::int64_t>() : 0) >= 60;
  });
}

std::vector<json> to_restore(std::vector<json> entries, const std::vector<registry::LocalSession>& live) {
  std::int64_t newest = 0;
  bool any = false;
  for (const auto& e : entries)
    if (seen_valid(e)) newest = any ? std::max(newest, seen_of(e)) : seen_of(e), any = true;
  std::vector<json> out;
  for (auto& e : entries) {
    // Entries last seen well before the newest one had already ended by then: with the newest at
    // 1000, 985 stays and 984 goes. An entry without a valid stamp counts as 0; when no entry has
    // one, `newest` is 0 too and none is dropped here.
    if (seen_of(e) < newest - 15) continue;
    const auto& id = member(e, "id");
    const bool is_live = std::any_of(live.begin(), live.end(), [&](const registry::LocalSession& s) {
      return record::raw(s, &registry::LocalSession::id) == id;
    });
    if (is_live) continue;
    const auto& name = member(e, "name");
    // remember records the orchestrator like any other session, so it has to be left out here.
    if (name.is_string() && name.get_ref<const std::string&>() == registry::kOrchestrator) continue;
    out.push_back(std::move(e));
  }
  return out;
}

runtime::task<void> track_running() {
  auto last = co_await runtime::blocking([] {
    return std::pair{files::read_json<std::vector<json>>(running_path()),
                     files::read_json<std::vector<json>>(pending_path())};
  });
  auto previous = std::move(last.first);
  auto pending = std::move(last.second);
  const auto live = co_await registry::live();
  for (auto& c : to_restore(std::move(previous), live)) {
    const auto& id = member(c, "id");
    // An entry still pending from an earlier run wins over the new one with the same id.
    const bool listed =
        std::any_of(pending.begin(), pending.end(), [&](const json& p) { return member(p, "id") == id; });
    if (!listed) pending.push_back(std::move(c));
  }
  // Saved before the loop below first replaces running.json, the other place these entries are
  // kept.
  if (!pending.empty())
    co_await runtime::blocking([&] { (void)files::write_local(pending_path(), util::dump(json(pending))); });
  {
    auto& r = restore_list();
    std::lock_guard lock(r.m);
    r.list = pending;
  }

  Running map;
  const auto pause = std::chrono::milliseconds(util::env_ms("CORVANTIS_TRACKER_MS", 10000));
  for (;;) {
    const auto now_live = co_await registry::live();
    remember(map, now_live, now_secs());
    const auto text = running_text(map);
    auto written = co_await runtime::blocking([&] { return files::write_local(running_path(), text); });
    // A failed write is only logged; the next pass writes the full list again.
    if (!written) logs::line("running.json: {}", written.error().message());
    co_await runtime::sleep(pause);
  }
}

runtime::task<http::Reply> post_restore(http::Request&) {
  auto& r = restore_list();
  std::vector<json> copy;
  {
    std::lock_guard lock(r.m);
    copy = r.list;
  }
  co_return http::Reply::json(json(copy));
}

runtime::task<http::Reply> post_restore_done(http::Request&) {
  {
    auto& r = restore_list();
    // The block releases the mutex before the co_await below, so it isn't held while the coroutine
    // is suspended.
    std::lock_guard lock(r.m);
    r.list.clear();
  }
  co_await runtime::blocking([] {
    std::error_code ec;
    // The error is ignored: the file is absent whenever nothing was pending.
    std::filesystem::remove(pending_path(), ec);
  });
  co_return http::ok();
}

}  // namespace corvantis::tracker
