/*
 * Carries messages between running agent sessions and keeps a numbered record of them on disk. A
 * post passes the settings gate in post_bus; post_with then finds the sender among the live
 * sessions, picks the recipients, has the Log number and save the message, and only after that
 * injects the composed text into one recipient after another. The Log and the store's pull hook
 * rely on the one guard of the file, so loading, numbering and rewriting exclude each other. bind
 * must run before log() is first used. Reading back goes through parse_since and after, which
 * filter by number.
 */
#include "coordination/bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "sessions/inject.hpp"
#include "sessions/registry.hpp"

namespace corvantis::bus {
namespace asio = boost::asio;
using nlohmann::json;
using registry::LocalSession;

namespace {

// A record's `seq` when it is a non-negative integer.
std::optional<std::uint64_t> seq_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("seq");
  if (it == record.end()) return std::nullopt;
  // Asked before the signed case, as a value above the signed 64-bit maximum would not survive the
  // conversion to int64 below. A signed 5 is accepted as 5, while -1, 5.0 and "5" give none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The operator's switch for agent messaging; it gates posting only.
std::optional<http::Reply> messaging_refused() {
  auto state = settings::load_state();
  if (!state) return http::reply(state.error());
  if (!state->agent_chat) return http::Reply::text(403, "agent messaging is turned off in corvantis Settings");
  return std::nullopt;
}

// The recorded form of a message; `seq` is added when it is numbered. Ids
// and the folder are recorded as the listing has them, whatever their type.
json new_record(const std::string& kind, const LocalSession& sender, const std::vector<LocalSession>& recipients,
                const std::string& text) {
  // Made an array explicitly, so that a post with no recipients records an empty list and not
  // null.
  json to = json::array();
  for (const auto& r : recipients) to.push_back(record::raw(r, &LocalSession::id));
  json message = json::object();
  message["ts"] = util::now_ms();
  message["kind"] = kind;
  message["from"] = record::raw(sender, &LocalSession::id);
  message["from_name"] = label(sender);
  message["cwd"] = record::raw(sender, &LocalSession::cwd);
  message["to"] = std::move(to);
  message["text"] = text;
  return message;
}

http::Reply post_reply(const Posted& posted) {
  json body = json::object();
  body["seq"] = posted.seq;
  body["delivered"] = posted.delivered;
  body["of"] = posted.of;
  return http::Reply::json(body);
}

// The session's values as the listing has them, whatever their type.
json agent_row(const LocalSession& s) {
  json row = json::object();
  row["id"] = record::raw(s, &LocalSession::id);
  row["human"] = record::raw(s, &LocalSession::human);
  row["description"] = record::raw(s, &LocalSession::desc);
  row["name"] = record::raw(s, &LocalSession::name);
  row["cwd"] = record::raw(s, &LocalSession::cwd);
  row["status"] = record::raw(s, &LocalSession::status);
  row["last_task"] = record::raw(s, &LocalSession::last_task);
  row["doing"] = record::raw(s, &LocalSession::doing);
  return row;
}

// The parameters are taken by value because the task can outlive the post that started it, once
// the time limit has passed. A session without an id is passed on as an empty string, and true
// means only that inject reported no error.
runtime::task<bool> inject_into(LocalSession session, std::string text) {
  auto sent = co_await inject::inject(session.id.value_or(""), std::move(text));
  co_return sent.has_value();
}

// A delivery racing its time limit. Both tasks of a race run on one strand.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  bool ok = false;
};

// A delivery that throws counts as one that returned false, so one broken session cannot end the
// whole post with an exception.
runtime::task<void> run_delivery(std::shared_ptr<Race> race, Deliver deliver, LocalSession session, std::string text) {
  bool ok = false;
  try {
    ok = co_await deliver(session, text);
  } catch (const std::exception&) {
  }
  // Both flags are set before the cancel, as the cancel is what wakes race_delivery to read them.
  race->done = true;
  race->ok = ok;
  race->timer.cancel();
}

runtime::task<bool> race_delivery(Deliver deliver, LocalSession session, std::string text,
                                  std::chrono::milliseconds limit) {
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  race->timer.expires_after(limit);
  // The timer's executor is the strand this coroutine runs on, which is what puts both tasks on
  // it. The spawned task gets its own copies of the session and the text, as this frame is gone if
  // the limit passes first.
  asio::co_spawn(race->timer.get_executor(), run_delivery(race, deliver, session, text), asio::detached);
  // On the one strand, `done` is settled either before this task waits or
  // after it has started waiting, never in between.
  if (!race->done) {
    boost::system::error_code ec;
    // The wait ends by expiry or by the cancel in run_delivery. The latter reports an aborted
    // operation, which goes into `ec` instead of being thrown; `done` tells the two apart, so `ec`
    // is not looked at.
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return race->done && race->ok;
}

// One delivery with a time limit. The delivery runs as its own task, so a
// session that never drains its socket cannot hold the post: when the limit
// passes first, the delivery counts as failed and is left to end by itself.
runtime::task<bool> deliver_within(const Deliver& deliver, const LocalSession& session, const std::string& text,
                                   std::chrono::milliseconds limit) {
  // A new strand for each delivery: the two tasks of one race are serialised, without holding up
  // other work on the underlying executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_delivery(deliver, session, text, limit), asio::use_awaitable);
}

}  // namespace

std::filesystem::path path() {
  return util::data_dir() / "bus.json";
}

// `mu_` is bound to the guard of `file_`, so `file_` must stay declared before it in the class:
// members are initialised in declaration order.
Log::Log(std::filesystem::path file) : file_(std::move(file)), mu_(files::guard(file_)) {}

// The caller must hold `mu_`. `loaded_` is set only after a successful read, and an error leaves
// the list as it was. After forget_locked the whole list is replaced, not merged.
std::optional<std::string> Log::load_locked() {
  if (loaded_) return std::nullopt;
  auto stored = files::read_cache<std::vector<json>>(file_);
  if (!stored) return stored.error();
  records_ = std::move(*stored);
  loaded_ = true;
  return std::nullopt;
}

std::vector<json> Log::after(std::uint64_t mark) {
  std::lock_guard lock(mu_);
  // A load error is logged and answered with an empty list, as this call has no error to return.
  if (auto e = load_locked()) {
    logs::line(*e);
    return {};
  }
  std::vector<json> out;
  for (const auto& r : records_)
    if (auto seq = seq_of(r); seq && *seq > mark) out.push_back(r);
  return out;
}

std::expected<std::uint64_t, std::string> Log::record(json message) {
  std::lock_guard lock(mu_);
  if (auto e = load_locked()) return std::unexpected(*e);
  // The largest number is searched for rather than taken from the last record, so the order in the
  // file doesn't matter: records numbered 3, 7, 5 give 8. Records without a usable number are
  // skipped, and an empty list starts at 1.
  std::uint64_t top = 0;
  for (const auto& r : records_)
    if (auto seq = seq_of(r)) top = std::max(top, *seq);
  // Adding one to the largest 64-bit value would wrap to 0, and `after` would never return that
  // message.
  if (top == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(file_.filename().string() + ": message numbers are used up");
  const auto seq = top + 1;
  message["seq"] = seq;
  records_.push_back(std::move(message));
  // Drops from the front, where the oldest are. With 200 kept, the 201st message pushes out one
  // record; a loaded file of 250 loses 51 at the next message.
  if (records_.size() > kKeep)
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - kKeep));
  json all = json::array();
  for (const auto& r : records_) all.push_back(r);
  if (auto w = store::write_atomic(file_, util::dump(all)); !w)
    logs::line("{}: {}", file_.filename().string(), w.error().message());
  return seq;
}

namespace {
bound::Bound<State> bound_state;
}  // namespace

void bind(State& state) {
  bound_state.bind(state);
  // The hook is added once per process, even if bind is called again. It asks for log() when it
  // runs and not here, so binding alone doesn't build the path. It takes no lock itself: the pull
  // must already hold the file's guard.
  static std::once_flag hooked;
  std::call_once(hooked, [] { store::on_pulled("bus.json", [] { log().forget_locked(); }); });
}

Log& log() {
  auto& s = *bound_state;
  // Made at first use, as the file's path needs the home folder.
  std::call_once(s.made, [&s] { s.log.emplace(path()); });
  return *s.log;
}

std::vector<json> after(std::uint64_t mark) {
  return log().after(mark);
}

// Tests whether a value is present, not whether it has text: an empty human name is used as it is.
std::string label(const LocalSession& session) {
  if (session.human) return *session.human;
  if (session.name) return *session.name;
  if (session.id) return util::first_chars(*session.id, 8);
  return "?";
}

std::expected<LocalSession, std::string> which(const std::vector<LocalSession>& sessions, std::string_view to) {
  // Trimmed and lowercased once here; the names are lowercased at each comparison, so " API "
  // finds a session named "Api".
  const auto query = util::lower(util::trim_space(to));
  auto exact = [&](const LocalSession& s) {
    if (s.id && *s.id == query) return true;
    for (const auto* v : {&s.human, &s.name})
      if (*v && util::lower(**v) == query) return true;
    return false;
  };
  auto prefix = [&](const LocalSession& s) {
    if (s.id && s.id->starts_with(query)) return true;
    for (const auto* v : {&s.human, &s.name})
      if (*v && util::lower(**v).starts_with(query)) return true;
    return false;
  };
  std::vector<const LocalSession*> found;
  auto collect = [&](auto test) {
    found.clear();
    for (const auto& s : sessions)
      if (test(s)) found.push_back(&s);
  };
  // Exact matches go first, so that "api" reaches the session of that name even when "api-tests"
  // is running too. Two exact matches are not settled here: both also match as prefixes, and the
  // second pass reports them as ambiguous.
  collect(exact);
  if (found.size() == 1) return *found.front();
  collect(prefix);
  if (found.empty()) return std::unexpected(fmt::format("no running session matches '{}'; call list_agents", query));
  if (found.size() > 1)
    return std::unexpected(
        fmt::format("'{}' matches {} sessions; use more of the name or the id", query, found.size()));
  return *found.front();
}

// The "done" form asks for no answer, which keeps agents from replying to each other's
// announcements. The other form gives the sender's id for the answer, as `which` finds a session
// by its id and names may be shared.
std::string compose(std::string_view kind, const LocalSession& sender, std::string_view text) {
  const auto who = fmt::format("{} ({})", label(sender), sender.cwd.value_or(""));
  if (kind == "done")
    return fmt::format(
        "[corvantis] Another chat finished: {}\n{}\n\nFYI only. Don't reply or call announce_done for this alone; use "
        "it if it bears on your work.",
        who, text);
  return fmt::format("[corvantis] Message from {}:\n{}\n\nTo answer, call send_message with to=\"{}\".", who, text,
                     sender.id.value_or(""));
}

runtime::task<err::Result<Posted>> post_with(Post p, const Reach& reach) {
  // Trimmed before the length check, so surrounding white space doesn't count towards the limit,
  // and text of nothing but white space is refused.
  const std::string text(util::trim_space(p.text));
  if (text.empty() || text.size() > kMaxText) co_return err::invalid(fmt::format("text must be 1-{} bytes", kMaxText));

  const auto sessions = co_await reach.sessions();
  const auto sender = registry::caller(sessions, p.from, p.ppid);
  if (!sender) co_return err::invalid("can't tell which session you are; is this a running local Claude Code session?");

  std::vector<LocalSession> recipients;
  if (p.kind == "done") {
    // The raw ids are compared, so the sender is left out whatever type its id has. A lone session
    // gets an empty recipient list, and its message is still recorded.
    const auto me = record::raw(*sender, &LocalSession::id);
    for (const auto& s : sessions)
      if (record::raw(s, &LocalSession::id) != me) recipients.push_back(s);
  } else if (p.kind == "message") {
    if (!p.to || util::trim_space(*p.to).empty()) co_return err::invalid("message needs a `to`");
    auto found = which(sessions, *p.to);
    if (!found) co_return err::invalid(std::move(found.error()));
    recipients.push_back(std::move(*found));
  } else {
    co_return err::invalid("kind is done or message");
  }

  auto message = new_record(p.kind, *sender, recipients, text);
  // Recorded before any delivery: if the list cannot be loaded, nobody is sent a message that has
  // no number. The lambda's references are good because this coroutine waits for it.
  auto seq = co_await runtime::blocking([&] { return reach.log->record(std::move(message)); });
  if (!seq) co_return err::failed(std::move(seq.error()));

  const auto body = compose(p.kind, *sender, text);
  Posted posted{.seq = *seq, .delivered = 0, .of = recipients.size()};
  // One recipient after another, each with its own limit: with the default 10000 ms, three
  // sessions that all hang hold the post for about 30 seconds. A failed delivery only lowers the
  // count.
  for (const auto& r : recipients)
    if (co_await deliver_within(reach.deliver, r, body, reach.limit)) ++posted.delivered;
  co_return posted;
}

std::uint64_t parse_since(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Only one "+" is removed, so "+12" gives 12 and "++12" gives 0. The check of the end pointer
  // below refuses "12a", where from_chars would stop after 12 without an error.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return n;
}

runtime::task<http::Reply> post_bus(http::Request&, Post p) {
  if (auto refused = co_await runtime::blocking([] { return messaging_refused(); })) co_return std::move(*refused);
  // A local of this coroutine, so the reference post_with holds stays good across its suspensions.
  const Reach reach{
      .sessions = [] { return registry::live(); },
      .deliver = inject_into,
      .log = &log(),
      .limit = std::chrono::milliseconds(util::env_ms("CORVANTIS_BUS_DELIVER_MS", 10000)),
  };
  auto posted = co_await post_with(std::move(p), reach);
  co_return posted ? post_reply(*posted) : http::reply(posted.error());
}

runtime::task<http::Reply> get_bus(http::Request& req) {
  auto it = req.query.find("since");
  // No `since` reads as 0, and as numbering starts at 1, that returns every message numbered here
  // that is still kept.
  const auto since = it == req.query.end() ? 0 : parse_since(it->second);
  auto records = co_await runtime::blocking([&] { return after(since); });
  co_return http::Reply::json(json(std::move(records)));
}

runtime::task<http::Reply> get_bus_agents(http::Request&) {
  const auto sessions = co_await registry::live();
  json rows = json::array();
  for (const auto& s : sessions) rows.push_back(agent_row(s));
  co_return http::Reply::json(rows);
}

}  // namespace corvantis::bus
