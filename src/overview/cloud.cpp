/*
 * Lists cloud sessions over an HTTP API, reads their events, and sends messages and permission
 * decisions back. Events are read page by page into a CloudLog that remembers its position, so a
 * later call asks only for what follows. The logs sit in the bound State: its mutex guards the
 * map, while each SharedLog's own lock guards the content. A permission request waits in its log
 * until it is answered from here or a control_response in the stream clears it, and the inbox
 * gathers such requests from the sessions that require action.
 */
#include "overview/cloud.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <mutex>

#include "core/bound.hpp"
#include "core/outside.hpp"
#include "core/parallel.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "sessions/transcript.hpp"

namespace corvantis::cloud {
namespace {

using nlohmann::json;
using util::member;

// Limits conversation events only; pending requests are kept apart and are not cut by it.
constexpr std::size_t kKeptEvents = 200;
// A stream that keeps saying "more" is read no further than this per call.
constexpr int kMaxPages = 50;

std::string api_base() {
  return outside::base_url("anthropic", "https://api.anthropic.com");
}

std::vector<std::pair<std::string, std::string>> headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"anthropic-version", "2023-06-01"},
          {"anthropic-beta", "ccr-byoc-2025-07-29"}};
}

runtime::task<std::expected<std::string, std::string>> token() {
  co_return co_await runtime::blocking([] { return proc::oauth_token(); });
}

// A key missing at some depth makes the rest null, so callers test only the final value. The
// result refers into j or to the shared null, so j must outlive it.
const json& at_path(const json& j, std::initializer_list<const char*> keys) {
  const json* p = &j;
  for (const char* k : keys) p = &member(*p, k);
  return *p;
}

// Gives a value under the empty key the name of the first repo: {"": "main"} with repos ["a/b"]
// becomes {"a/b": "main"}. If "a/b" is there already, the empty entry is dropped and the named one
// wins. Without repos, or for a value that is no object, nothing changes.
json rekeyed(const json& value, const std::vector<std::string>& repos) {
  if (!value.is_object() || repos.empty()) return value;
  json out = json::object();
  const bool named = value.contains(repos.front());
  for (const auto& [k, v] : value.items()) {
    if (k.empty()) {
      if (!named) out[repos.front()] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

std::string events_url(const std::string& id) {
  return api_base() + "/v1/sessions/" + id + "/events";
}

// Slims copies, so the log keeps each pending request whole: post_cloud_permission sends its input
// back. The caller holds the log's lock.
json reply_of(const CloudLog& log) {
  json pending = json::array();
  for (const auto& [rid, ev] : log.pending) {
    json copy = ev;
    transcript::slim(copy);
    pending.push_back(std::move(copy));
  }
  return json{{"events", log.events}, {"pending", std::move(pending)}};
}

bound::Bound<State> bound_state;

}  // namespace

// events_url puts the id into the address unescaped, so nothing but ASCII-style id characters may
// pass. Lengths run from 8 to 99, prefix included.
bool valid_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 99 || !id.starts_with("session_")) return false;
  // Taken as unsigned char because isalnum is undefined for negative values.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Flattens one listed session into the record the rest of this code reads. Missing fields come out
// as null, except that connected is then false and repos an empty list.
json session_record(const json& item) {
  std::vector<std::string> repos;
  const auto& outcomes = at_path(item, {"session_context", "outcomes"});
  if (outcomes.is_array())
    for (const auto& o : outcomes)
      if (const auto& r = at_path(o, {"git_info", "repo"}); r.is_string()) repos.push_back(r.get<std::string>());
  const auto& meta = member(item, "external_metadata");
  json branches = rekeyed(member(meta, "current_branches"), repos);
  json repo_list = json::array();
  // When the outcomes name no repo, the keys of the branch map stand in. This has to happen before
  // branches is moved into the record.
  if (repos.empty() && branches.is_object()) {
    for (const auto& [k, v] : branches.items())  // keys come sorted
      if (!k.empty()) repo_list.push_back(k);
  } else {
    for (const auto& r : repos) repo_list.push_back(r);
  }
  json ctx;
  const auto& used = at_path(meta, {"context_usage", "used_tokens"});
  const auto& max = at_path(meta, {"context_usage", "max_tokens"});
  // The share of the context in use, such as 50000 / 200000 = 0.25. It stays null unless both
  // numbers are there, and a max of 0 is kept out of the division.
  if (used.is_number() && max.is_number() && max.get<double>() > 0) ctx = used.get<double>() / max.get<double>();
  return json{{"id", member(item, "id")},
              {"title", member(item, "title")},
              {"status", member(item, "session_status")},
              {"connected", util::is_text(member(item, "connection_status"), "connected")},
              {"origin", member(item, "origin")},
              {"env", member(item, "environment_kind")},
              {"model", member(item, "configured_model")},
              {"updated", member(item, "updated_at")},
              {"url", member(item, "session_url")},
              {"detail", at_path(item, {"post_turn_summary", "status_detail"})},
              {"needs", at_path(item, {"post_turn_summary", "needs_action"})},
              {"repos", std::move(repo_list)},
              {"branches", std::move(branches)},
              {"worktree", rekeyed(member(meta, "worktree_state"), repos)},
              {"ctx", std::move(ctx)}};
}

// A reply without a data array gives an empty list, not an error.
json sessions_of(const json& reply) {
  json out = json::array();
  const auto& data = member(reply, "data");
  if (!data.is_array()) return out;
  for (const auto& item : data)
    if (!util::is_text(member(item, "session_status"), "archived")) out.push_back(session_record(item));
  return out;
}

runtime::task<std::expected<json, std::string>> cloud(outside::Client client, std::string token) {
  outside::Request req;
  req.url = api_base() + "/v1/sessions?limit=100";
  req.headers = headers(token);
  auto r = co_await client.get_json(std::move(req));
  // The error text goes through redact with the token because get_inbox puts it into its reply.
  if (!r) co_return std::unexpected(outside::redact(r.error(), token));
  co_return sessions_of(*r);
}

// Must run before the first log is looked up, as cloud_log and known_cloud_log dereference
// bound_state.
void bind(State& state) {
  bound_state.bind(state);
}

// Makes the log on first use. State's mutex is held for the lookup alone; the shared pointer keeps
// the log alive for its reader even if the map lets go of it.
std::shared_ptr<SharedLog> cloud_log(const std::string& id) {
  auto& state = *bound_state;
  std::lock_guard lock(state.m);
  auto& slot = state.logs[id];
  if (!slot) slot = std::make_shared<SharedLog>();
  return slot;
}

namespace {

// The log of a session when one was made; null makes none.
std::shared_ptr<SharedLog> known_cloud_log(const std::string& id) {
  auto& state = *bound_state;
  std::lock_guard lock(state.m);
  auto it = state.logs.find(id);
  return it == state.logs.end() ? nullptr : it->second;
}

// A log that a failed first read left as it began holds nothing a new one
// would not: it goes, unless another reader has it in hand, so ids that
// name no session leave nothing behind.
void forget_if_unread(const std::string& id, std::shared_ptr<SharedLog>& shared) {
  const auto& log = shared->log;
  if (log.last_id || !log.events.empty() || !log.pending.empty()) return;
  auto& state = *bound_state;
  std::lock_guard lock(state.m);
  auto it = state.logs.find(id);
  // The two owners are the map and the caller's pointer, which comes by reference so as not to add
  // a third. One more would be another reader, perhaps waiting for the lock; erasing then would
  // leave it with a log the map no longer knows. While state.m is held, no new owner can come
  // through the map.
  if (it != state.logs.end() && it->second == shared && shared.use_count() == 2) state.logs.erase(it);
}

}  // namespace

// Sorts a page in stream order: tool permission requests become pending, a response removes the
// request with its id, and conversation events are slimmed and appended. A response clears only a
// request that came before it. Call with the log's lock held.
void apply_page(CloudLog& log, const json& data) {
  if (!data.is_array()) return;
  for (const auto& ev : data) {
    const auto& type = member(ev, "type");
    if (util::is_text(type, "control_response")) {
      if (const auto& rid = at_path(ev, {"response", "request_id"}); rid.is_string())
        log.pending.erase(rid.get<std::string>());
      continue;
    }
    if (util::is_text(type, "control_request") && util::is_text(at_path(ev, {"request", "subtype"}), "can_use_tool")) {
      // A request id seen again replaces the stored event, so it is not listed twice.
      if (const auto& rid = member(ev, "request_id"); rid.is_string())
        log.pending.insert_or_assign(rid.get<std::string>(), ev);
      continue;
    }
    if (transcript::conversational(ev)) {
      json copy = ev;
      transcript::slim(copy);
      log.events.push_back(std::move(copy));
    }
  }
  // Drops the oldest once the whole page is in: of 350 events the first 150 go.
  if (log.events.size() > kKeptEvents)
    log.events.erase(log.events.begin(), log.events.end() - static_cast<std::ptrdiff_t>(kKeptEvents));
}

runtime::task<err::Result<json>> events_of(std::string id) {
  if (!valid_id(id)) co_return err::invalid("bad session id");
  auto tok = co_await token();
  if (!tok) co_return err::failed(tok.error());
  // Limits each page request, not the whole loop.
  const auto limit = std::chrono::milliseconds(util::env_ms("CORVANTIS_CLOUD_EVENTS_MS", 15000));
  auto shared = cloud_log(id);
  // Held across all the page requests, so readers of one session take turns and pages are applied
  // in order. If a later page fails, those already applied stay, and the next call goes on from
  // last_id.
  auto guard = co_await shared->lock.lock();
  auto& log = shared->log;
  for (int page = 0; page < kMaxPages; ++page) {
    outside::Request req;
    req.url = events_url(id) + "?limit=1000";
    // Encoded because last_id comes from the service's reply and could hold characters with a
    // meaning in a query.
    if (log.last_id) req.url += "&after_id=" + boost::urls::encode(*log.last_id, boost::urls::unreserved_chars);
    req.headers = headers(*tok);
    req.timeout = limit;
    auto r = co_await outside::get_json(std::move(req));
    if (!r) {
      forget_if_unread(id, shared);
      co_return err::failed(outside::redact(r.error(), *tok));
    }
    apply_page(log, member(*r, "data"));
    const auto& next = member(*r, "last_id");
    // Worked out before last_id is overwritten; afterwards the two would be equal and the loop
    // would end after one page.
    const bool moved = next.is_string() && (!log.last_id || *log.last_id != next.get_ref<const std::string&>());
    if (next.is_string()) log.last_id = next.get<std::string>();
    // "More" without a new position would ask for the same page for ever.
    const auto& more = member(*r, "has_more");
    if (!(more.is_boolean() && more.get<bool>()) || !moved) break;
  }
  co_return reply_of(log);
}

// Posts one event as an array of one. The caller must have checked the id with valid_id, since it
// goes into the address as it is.
runtime::task<err::Result<void>> post_cloud_event(std::string id, json event) {
  auto tok = co_await token();
  if (!tok) co_return err::failed(tok.error());
  // The lambda's deduced return type is a value, so org is a copy and does not point into the
  // config.
  auto org = co_await runtime::blocking([] {
    return at_path(proc::claude_config(), {"oauthAccount", "organizationUuid"});
  });
  if (!org.is_string()) co_return err::failed("no organizationUuid in ~/.claude.json");
  outside::Request req;
  req.method = "POST";
  req.url = events_url(id);
  req.headers = headers(*tok);
  req.headers.emplace_back("x-organization-uuid", org.get<std::string>());
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = util::dump(json{{"events", json::array({std::move(event)})}});
  req.timeout = std::chrono::milliseconds(util::env_ms("CORVANTIS_CLOUD_POST_MS", 10000));
  auto r = co_await outside::get_json(std::move(req));
  if (!r) co_return err::failed(outside::redact(r.error(), *tok));
  co_return err::Result<void>{};
}

runtime::task<http::Reply> get_cloud_events(http::Request& req) {
  auto r = co_await events_of(req.param("id"));
  if (!r) co_return http::reply(r.error());
  co_return http::Reply::json(*r);
}

// Leaves the local log alone: the message is not added to its events here.
runtime::task<http::Reply> post_cloud_send(http::Request& req, SendBody body) {
  const std::string id = req.param("id");
  if (!valid_id(id) || util::blank(body.text)) co_return http::bad("bad session id or empty message");
  json event{{"type", "user"},
             {"message", {{"role", "user"}, {"content", body.text}}},
             {"parent_tool_use_id", nullptr},
             {"session_id", id},
             {"uuid", util::new_uuid()}};
  auto r = co_await post_cloud_event(id, std::move(event));
  if (!r) co_return http::reply(r.error());
  co_return http::ok();
}

// Copies the stored request under the log's lock, posts the decision without it, then locks again
// to remove the entry. Holding no lock during the post lets readers go on. If the post fails the
// entry stays, so the request can be answered again.
runtime::task<http::Reply> post_cloud_permission(http::Request& req, PermissionBody body) {
  const std::string id = req.param("id");
  if (!valid_id(id)) co_return http::bad("bad session id");
  // Only a log that was read can hold the request: an id never read makes
  // none.
  auto shared = known_cloud_log(id);
  json stored;
  if (shared) {
    auto guard = co_await shared->lock.lock();
    auto it = shared->log.pending.find(body.request_id);
    if (it != shared->log.pending.end()) stored = it->second;
  }
  if (stored.is_null()) co_return http::Reply::text(404, "no such pending request; refresh the session");
  const auto& request = member(stored, "request");
  json decision;
  if (body.allow) {
    // An approval carries the tool's input back in full, with the user's answers added under
    // "answers" when there are some.
    json input = member(request, "input");
    if (input.is_object() && body.answers && !body.answers->is_null()) input["answers"] = *body.answers;
    decision = {{"behavior", "allow"},
                {"updatedInput", std::move(input)},
                {"toolUseID", member(request, "tool_use_id")},
                {"tool_name", member(request, "tool_name")}};
  } else {
    decision = {{"behavior", "deny"},
                {"message", "Denied from Corvantis"},
                {"toolUseID", member(request, "tool_use_id")},
                {"tool_name", member(request, "tool_name")}};
  }
  json event{{"type", "control_response"},
             {"response", {{"subtype", "success"}, {"request_id", body.request_id}, {"response", std::move(decision)}}},
             {"uuid", util::new_uuid()}};
  auto r = co_await post_cloud_event(id, std::move(event));
  if (!r) co_return http::reply(r.error());
  {
    // shared cannot be null here, as stored was filled through it. If a reader has removed the
    // entry meanwhile, erasing by key does nothing.
    auto guard = co_await shared->lock.lock();
    shared->log.pending.erase(body.request_id);
  }
  co_return http::ok();
}

// A failed token or session list fails the whole reply, while a session whose events cannot be
// read is merely left out.
runtime::task<http::Reply> get_inbox(http::Request&) {
  auto tok = co_await token();
  if (!tok) co_return http::err500(tok.error());
  auto list = co_await cloud(outside::Client{std::chrono::milliseconds(8000)}, *tok);
  if (!list) co_return http::err500(list.error());
  std::vector<json> waiting;
  // These are the records made by session_record, so the key is "status" and not "session_status".
  for (const auto& s : *list)
    if (util::is_text(member(s, "status"), "requires_action")) waiting.push_back(s);
  // Waiting sessions are read at the same time: one slow session must not
  // hold the whole inbox for its time limit in turn.
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Job<json>> reads;
  for (const auto& s : waiting) {
    const auto& id = member(s, "id");
    // The id is a parameter and not a capture: the lambda object is gone after this statement,
    // while parameters live on in the coroutine's frame.
    reads.push_back(runtime::job(ex, [](std::string id) -> runtime::task<json> {
      auto r = co_await events_of(std::move(id));
      // A failed read becomes null, whose "pending" is no array, so the loop below skips it.
      co_return r ? std::move(*r) : json();
    }(util::text_or_empty(id))));
  }
  const auto results = co_await runtime::wait_all(std::move(reads));
  json items = json::array();
  // Pairs results[i] with waiting[i], so each waiting session needs its job, even one without a
  // text id: that becomes "" and fails in valid_id.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const auto& pending = member(results[i], "pending");
    if (!pending.is_array()) continue;
    for (const auto& p : pending)
      items.push_back({{"id", member(p, "request_id")},
                       {"source", "cloud"},
                       {"session", member(waiting[i], "id")},
                       {"title", member(waiting[i], "title")},
                       {"tool", at_path(p, {"request", "tool_name"})},
                       {"display", at_path(p, {"request", "display_name"})},
                       {"input", at_path(p, {"request", "input"})},
                       {"asked", member(p, "created_at")}});
  }
  co_return http::Reply::json(items);
}

}  // namespace corvantis::cloud
