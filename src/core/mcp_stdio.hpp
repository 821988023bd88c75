#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The MCP server on standard input and output: JSON-RPC 2.0, one message
// per line, one request at a time.
namespace mcp {

// Serves until end of input or a write error; the caller exits with 0.
void run();

// One parsed message in, at most one reply out.
std::optional<nlohmann::json> handle(const std::string& base, const nlohmann::json& msg);

// Compact, sorted keys, raw UTF-8: the reply line without its line feed.
std::string frame(const nlohmann::json& reply);

}  // namespace mcp
