#include "coordination/approvals.hpp"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base64.hpp"
#include "core/bound.hpp"
#include "core/http/server.hpp"
#include "core/log.hpp"
#include "core/tally.hpp"
#include "core/util.hpp"
#include "sessions/registry.hpp"

namespace corvantis::approvals {
namespace {
namespace asio = boost::asio;

constexpr std::uint64_t kDefaultWait = 90;
constexpr std::uint64_t kMaxWait = 580;
constexpr std::string_view kGone = "that prompt is gone (answered in the terminal or timed out)";

bound::Bound<State> bound_state;

State& pending() {
  return *bound_state;
}

// Owned by the waiting hook request: however the request ends (answered,
// failed, or dropped because its client went away) its entry leaves the
// table.
class Cleanup {
 public:
  Cleanup(std::string id, std::shared_ptr<Slot> slot) : id_(std::move(id)), slot_(std::move(slot)) {}
  ~Cleanup() { take(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Removes the entry if it is still there and gives the decision sent, if
  // any, in one locked step: a decision either came before (and is
  // answered) or finds the prompt gone.
  std::optional<bool> take() {
    std::lock_guard lock(pending().mu);
    auto it = pending().entries.find(id_);
    if (it != pending().entries.end() && it->second.slot == slot_) pending().entries.erase(it);
    return slot_->decision;
  }

 private:
  std::string id_;
  std::shared_ptr<Slot> slot_;
};

std::string url64(std::span<const unsigned char> bytes) {
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

runtime::task<nlohmann::json> session_name(const std::string& session) {
  try {
    const auto sessions = co_await registry::live();
    for (const auto& s : sessions) {
      if (s.id != session) continue;
      nlohmann::json name = s.name ? nlohmann::json(*s.name) : nlohmann::json();
      co_return name;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // no name
  }
  co_return nlohmann::json();
}

http::Reply hook_reply(bool allow) {
  nlohmann::json decision = allow ? nlohmann::json{{"behavior", "allow"}}
                                  : nlohmann::json{{"behavior", "deny"}, {"message", "Denied from Corvantis"}};
  return http::Reply::json(nlohmann::json{
      {"hookSpecificOutput", {{"decision", std::move(decision)}, {"hookEventName", "PermissionRequest"}}}});
}

// How long one second of a hook's wait lasts; tests shorten it.
std::chrono::milliseconds wait_for(std::uint64_t seconds) {
  const auto second_ms = std::min<std::int64_t>(util::env_ms("CORVANTIS_APPROVAL_SECOND_MS", 1000), 86'400'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * second_ms);
}

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// A decision, under the table's lock: the lookup, the
// assertion check, the removal and the send are one step for everybody
// else, so two decisions for one prompt can never both succeed.
http::Reply decide_locked(const std::string& id, const DecideBody& body, const std::vector<nlohmann::json>& keys) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pending().mu);
    auto it = pending().entries.find(id);
    if (it == pending().entries.end()) return http::Reply::text(404, kGone);
    if (body.allow) {
      if (!body.assertion) return http::bad("Allow needs your passkey");
      auto ok = passkeys::verify_assertion(keys, *body.assertion, it->second.challenge, server::bound_port());
      if (!ok) return http::Reply::text(403, ok.error());
    }
    slot = std::move(it->second.slot);
    slot->decision = body.allow;
    pending().entries.erase(it);
  }
  Slot::wake(slot);
  return http::ok();
}

// Holds a prompt under a fresh challenge. False when the random source
// failed: without a challenge nothing is held.
bool store(const std::string& id, nlohmann::json info, const std::shared_ptr<Slot>& slot) {
  auto session = info["session"].get<std::string>();
  const auto asked = info["asked"].get<std::int64_t>();
  passkeys::Challenge challenge;
  if (!passkeys::random_bytes(challenge)) {
    logs::line("approvals: the random source failed");
    return false;
  }
  info["challenge"] = url64(challenge);
  // Written once here, so that the page's frequent listing only joins texts.
  auto listed = util::dump(info);
  std::shared_ptr<Slot> replaced;
  {
    std::lock_guard lock(pending().mu);
    auto& entry = pending().entries[id];
    replaced = std::move(entry.slot);
    entry = Pending{std::move(listed), challenge, slot, std::move(session), asked};
  }
  // A prompt dropped from the table gets no decision: its hook answers 204.
  if (replaced) Slot::wake(replaced);
  return true;
}

// A prompt answered in the agent's terminal never reaches us: the agent
// stops waiting for a No at once, but keeps the hook running after a Yes.
// Its registry entry tells: the agent sets the session's status right
// before it starts the hook and again when the dialog is answered. So a
// prompt is over when its session's status changed after the prompt
// arrived and the session no longer asks, or asks again for a prompt that
// has arrived since (two tool calls of one reply are asked one after the
// other). While the session still asks and no newer prompt has come, the
// prompt stays: the change may be the agent rewriting its entry. Prompts
// that are over leave the table and their hooks are released with no
// decision (the agent ignores it). A prompt whose session has no entry
// stays. A prompt whose session's process is gone (killed, so it left its
// entry behind) is over too: nobody would receive a decision, and its hook
// is released as when its wait runs out.
enum class Over { answered_or_ended, ended };
bool any_pending() {
  std::lock_guard lock(pending().mu);
  return !pending().entries.empty();
}
runtime::task<void> drop_over(Over which) {
  std::set<std::string> sessions;
  {
    std::lock_guard lock(pending().mu);
    for (const auto& [id, p] : pending().entries) sessions.insert(p.session);
  }
  if (sessions.empty()) co_return;
  auto read = [sessions = std::move(sessions)] { return registry::statuses(sessions); };
  const auto status = co_await runtime::blocking(std::move(read));
  if (status.empty()) co_return;
  std::vector<std::shared_ptr<Slot>> released;
  {
    std::lock_guard lock(pending().mu);
    auto& entries = pending().entries;
    // The latest arrival per session, to tell a newer prompt.
    std::map<std::string, std::int64_t> latest;
    for (const auto& [id, p] : entries) latest[p.session] = std::max(latest[p.session], p.asked);
    for (auto it = entries.begin(); it != entries.end();) {
      const auto s = status.find(it->second.session);
      const bool answered = s != status.end() && s->second.at > it->second.asked &&
                            (!s->second.asking || latest[it->second.session] >= s->second.at);
      const bool ended = s != status.end() && s->second.ended;
      const bool over = ended || (which == Over::answered_or_ended && answered);
      if (over) {
        released.push_back(std::move(it->second.slot));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& slot : released) Slot::wake(slot);
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::uint64_t parse_wait(std::optional<std::string_view> text) {
  if (!text) return kDefaultWait;
  auto t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kDefaultWait;
  return std::min(n, kMaxWait);
}

namespace {

// A prompt past the bound gets no decision (204) without a word to the
// agent: the log says so once a minute at most, with the minute's count.
void note_refused() {
  static tally::Minute minute([] { return wait_for(60); },
                              [](std::size_t n) {
                                logs::line(
                                    "approvals: {} permission prompt{} answered at once without a decision: the held "
                                    "prompts are at their bound "
                                    "(CORVANTIS_HELD_HOOKS, CORVANTIS_HELD_HOOK_MEMORY)",
                                    n, n == 1 ? "" : "s");
                              });
  minute.add();
}

}  // namespace

std::optional<http::Reply> hook_place(http::Request&, std::optional<std::size_t> length) {
  if (server::may_hold(length.value_or(0))) return std::nullopt;
  note_refused();
  return http::Reply::empty(204);
}

runtime::task<http::Reply> post_hook_permission(http::Request& req) {
  const auto arrived = util::now_ms();
  auto& body = req.json;
  const auto tool = util::text_or_empty(util::member(body, "tool_name"));
  if (util::text_or_empty(util::member(body, "hook_event_name")) != "PermissionRequest" || tool.empty() ||
      tool == "AskUserQuestion" || tool == "ExitPlanMode")
    co_return http::Reply::empty(204);

  auto q = req.query.find("wait");
  const auto wait = parse_wait(q == req.query.end() ? std::nullopt : std::optional<std::string_view>(q->second));
  const auto session = util::text_or_empty(util::member(body, "session_id"));
  auto name = co_await session_name(session);
  if (cancelled(co_await asio::this_coro::cancellation_state))
    throw boost::system::system_error(asio::error::operation_aborted);
  // Held prompts have a bound of their own, by count and by bytes of their
  // input, so that a flood of them can neither fill the connections nor the
  // memory: past it a prompt gets no decision at once (204), and the agent
  // asks in its terminal as if there were no hook. Within it, a held
  // prompt's connection is never closed to make room for others. A prompt
  // takes its place only now, its body read whole and weighed by its real
  // size: until then it was a body like any other, so prompts that never
  // finish sending hold no place.
  auto place = server::hold(req, req.body_size);
  if (!place) {
    note_refused();
    co_return http::Reply::empty(204);
  }

  // Without randomness there is no safe id or challenge: nothing is held
  // and the agent asks in its terminal.
  std::array<unsigned char, 12> id_bytes;
  if (!passkeys::random_bytes(id_bytes)) {
    logs::line("approvals: the random source failed");
    co_return http::Reply::empty(204);
  }
  const auto id = url64(id_bytes);
  nlohmann::json info = {
      {"id", id},     {"session", session}, {"name", std::move(name)}, {"cwd", util::member(body, "cwd")},
      {"tool", tool}, {"asked", arrived}};
  // The input, which may be megabytes, is moved rather than copied, and the
  // rest of the parsed request goes before the listed text is written: the
  // prompt is held as that text alone.
  if (auto input = body.find("tool_input"); input != body.end()) {
    info["input"] = std::move(*input);
  } else {
    info["input"] = nullptr;
  }
  req.json = nullptr;

  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
  Cleanup cleanup(id, slot);
  if (!store(id, std::move(info), slot)) co_return http::Reply::empty(204);

  slot->timer.expires_after(wait_for(wait));
  boost::system::error_code ec;
  co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (cancelled(co_await asio::this_coro::cancellation_state))
    throw boost::system::system_error(asio::error::operation_aborted);  // the client left
  if (auto decision = cleanup.take()) co_return hook_reply(*decision);
  co_return http::Reply::empty(204);
}

runtime::task<http::Reply> get_local_approvals(http::Request&) {
  // The page asks every few seconds, mostly of an empty table.
  if (any_pending()) co_await drop_over(Over::answered_or_ended);
  std::string out = "[";
  {
    std::lock_guard lock(pending().mu);
    for (const auto& [id, p] : pending().entries) {
      if (out.size() > 1) out += ',';
      out += p.listed;
    }
  }
  out += ']';
  co_return http::Reply::bytes(std::move(out), "application/json");
}

runtime::task<http::Reply> post_local_approvals_by_id(http::Request& req, DecideBody body) {
  // The stored passkeys are read before the table's lock is taken; a Deny
  // does not look at them.
  std::vector<nlohmann::json> keys;
  if (body.allow) keys = co_await runtime::blocking([] { return passkeys::load_keys(); });
  // A decision for a session that has died would reach nobody: its prompt
  // is gone, even when no listing has dropped it yet.
  co_await drop_over(Over::ended);
  co_return decide_locked(req.param("id"), body, keys);
}

}  // namespace corvantis::approvals
