#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The MCP servers (connectors) the agent CLI has configured, from the lines
// of `claude mcp list`; one run is reused for five minutes.
namespace corvantis::connectors {

// The server records {detail, name, source, state, target} of the command's
// output, one per line of the form "name: target - status".
nlohmann::json parse_mcp_list(std::string_view output);

// GET /api/connectors[?refresh]
runtime::task<http::Reply> get_connectors(http::Request& req);

}  // namespace corvantis::connectors
