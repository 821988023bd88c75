#pragma once
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The MCP servers (connectors) the agent CLI has configured, from the lines
// of `claude mcp list`; one run is reused for five minutes.
namespace corvantis::connectors {

// The list as the agent CLI last gave it, and when. The lock is held
// across a whole request, the command's run included, so that waiting
// requests are served from the list the first one made. The module's
// process state: src/app builds it and binds it once.
struct State {
  runtime::AsyncMutex lock;
  std::optional<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> list;
};
void bind(State& state);

// The server records {detail, name, source, state, target} of the command's
// output, one per line of the form "name: target - status".
nlohmann::json parse_mcp_list(std::string_view output);

// GET /api/connectors[?refresh]
runtime::task<http::Reply> get_connectors(http::Request& req);

}  // namespace corvantis::connectors
