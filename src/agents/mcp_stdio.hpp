#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The MCP server on standard input and output: JSON-RPC 2.0, one message
// per line, one request at a time.
namespace corvantis::mcp {

// Serves until end of input or a write error; the caller exits with 0.
void run();

// One parsed message in, at most one reply out.
std::optional<nlohmann::json> handle(const std::string& base, const nlohmann::json& msg);

// One input line (without its line feed) in, the reply line out; none for
// an unreadable line or a notification.
std::optional<std::string> answer(const std::string& base, std::string_view line);

// Compact, sorted keys, raw UTF-8: the reply line without its line feed.
std::string frame(const nlohmann::json& reply);

}  // namespace corvantis::mcp
