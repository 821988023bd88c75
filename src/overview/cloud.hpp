#pragma once
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/outside.hpp"
#include "core/runtime.hpp"
#include "sessions/local_actions.hpp"

// The operator's cloud sessions through the Anthropic API: the list, each
// session's conversation and open permission requests, messages and answers
// posted to a session, and the inbox of requests waiting on the operator.
namespace corvantis::cloud {

// "session_" and ASCII letters, digits, "-" and "_"; 8 to 99 bytes.
bool valid_id(std::string_view id);

// One session item of the API as the dashboard sees it.
nlohmann::json session_record(const nlohmann::json& item);
// The records of a list reply, archived sessions left out.
nlohmann::json sessions_of(const nlohmann::json& reply);

// The first 100 sessions of the account, or an error text (never holding
// the token). One request through the caller's client.
runtime::task<std::expected<nlohmann::json, std::string>> cloud(outside::Client client, std::string token);

// The cache of one session's event stream.
struct CloudLog {
  std::vector<nlohmann::json> events;  // conversational, slimmed, the newest 200
  std::optional<std::string> last_id;
  std::map<std::string, nlohmann::json> pending;  // request id → control_request
};

struct SharedLog {
  runtime::AsyncMutex lock;
  CloudLog log;
};

// The module's process state: src/app builds it and binds it once. Each
// session's log, created empty at its first read and kept for the process's
// life once a read got an answer.
struct State {
  std::mutex m;
  std::map<std::string, std::shared_ptr<SharedLog>> logs;
};
void bind(State& state);

// The log of a session, created empty at its first read; kept for the
// process's life once a read got an answer.
std::shared_ptr<SharedLog> cloud_log(const std::string& id);

// Folds one page of events into the log: pending requests come and go,
// conversational events are kept (the newest 200).
void apply_page(CloudLog& log, const nlohmann::json& data);

// Posts one event to the session.
runtime::task<err::Result<void>> post_cloud_event(std::string id, nlohmann::json event);

// {"events": …, "pending": …} after reading every new page.
runtime::task<err::Result<nlohmann::json>> events_of(std::string id);

using SendBody = local_actions::SendBody;

// Also read from the array [request_id, allow, answers?].
struct PermissionBody {
  static constexpr bool positional = true;
  std::string request_id;
  bool allow = false;
  std::optional<nlohmann::json> answers;

  static constexpr std::array field_rules{described::Field{"answers", described::opt}};
};
BOOST_DESCRIBE_STRUCT(PermissionBody, (), (request_id, allow, answers))

runtime::task<http::Reply> get_cloud_events(http::Request& req);
runtime::task<http::Reply> post_cloud_send(http::Request& req, SendBody body);
runtime::task<http::Reply> post_cloud_permission(http::Request& req, PermissionBody body);
runtime::task<http::Reply> get_inbox(http::Request& req);

}  // namespace corvantis::cloud
