/*
 * Asks a set of servers over HTTP how they are, and asks Linear for agent sessions and their
 * activities. The probes keep nothing between calls, while the session list is kept in the bound
 * State and read and replaced only under its lock. So bind has to run before cyrus_tasks, which
 * reaches both through bound_state. Both Linear calls take their key through linear_key.
 */
#include "services/cyrus.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/parallel.hpp"
#include "core/util.hpp"
#include "services/links.hpp"

namespace corvantis::cyrus {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using TasksEntry = State::Tasks;

bound::Bound<State> bound_state;

runtime::AsyncMutex& tasks_lock() {
  return bound_state->lock;
}
std::optional<TasksEntry>& tasks_entry() {
  return bound_state->tasks;
}

// The two requests run together and both are awaited. Only /status decides whether the server is
// offline; when just /version fails, the record stays and its version is null.
runtime::task<json> probe(outside::Client client, std::string url) {
  using namespace boost::asio::experimental::awaitable_operators;
  outside::Request status{.url = url + "/status"}, version{.url = url + "/version"};
  auto [st, ver] =
      co_await runtime::on_strand(client.get_json(std::move(status)) && client.get_json(std::move(version)));
  json rec = {{"name", server_name(url)}, {"url", url}};
  if (!st) {
    rec["status"] = "offline";
    rec["error"] = st.error();
  } else {
    rec["status"] = util::member(*st, "status");
    rec["version"] = ver ? util::member(*ver, "cyrus_cli_version") : json();
  }
  co_return rec;
}

bool session_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

std::optional<std::string> linear_key(const settings::State& s) {
  if (!s.linear_key) return std::nullopt;
  const auto key = util::trim_space(*s.linear_key);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::string server_name(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find('.')));
}

runtime::task<json> cyrus(outside::Client client, std::vector<std::string> urls) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Job<json>> probes;
  for (auto& url : urls) {
    while (url.ends_with('/')) url.pop_back();
    probes.push_back(runtime::job(ex, probe(client, url)));
  }
  auto records = co_await runtime::wait_all(std::move(probes));
  co_return json(std::move(records));
}

runtime::task<std::expected<json, std::string>> cyrus_tasks(settings::State state) {
  const auto key = linear_key(state);
  if (!key) co_return std::unexpected(std::string("no Linear API key"));
  // Taken before the entry is looked at and held across the fetch, so a caller that waited finds
  // the new entry instead of asking Linear again.
  auto guard = co_await tasks_lock().lock();
  auto& entry = tasks_entry();
  const auto window = std::chrono::milliseconds(util::env_ms("CORVANTIS_CYRUS_TASKS_MS", 20000));
  if (entry && Clock::now() - entry->at < window) co_return entry->result;
  links::Linear linear(*key);
  auto result = co_await linear.agent_sessions();
  // Stamped after the answer came, so a slow fetch doesn't use up its own window. A missing key
  // returned earlier and is never stored.
  entry = TasksEntry{Clock::now(), result};
  co_return result;
}

runtime::task<http::Reply> get_cyrus_activities(http::Request& req) {
  const auto id = req.param("id");
  if (!session_id(id)) co_return http::bad("bad session id");
  auto state = settings::load_state();
  if (!state) co_return http::reply(state.error());
  const auto key = linear_key(*state);
  if (!key) co_return http::bad("no Linear API key");
  links::Linear linear(*key);
  auto acts = co_await linear.agent_activities(id);
  if (!acts) co_return http::Reply::text(502, acts.error());
  co_return http::Reply::json(*acts);
}

}  // namespace corvantis::cyrus
