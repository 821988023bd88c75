#pragma once
#include <string>

#include <nlohmann/json.hpp>

// The tools that agents call over MCP.
namespace mcp {

// The tool list of "tools/list".
nlohmann::json tools();

// Runs one "tools/call" (params: the request's "params", or null). Never
// fails at the protocol level: a failed tool is a result with "isError".
nlohmann::json call(const std::string& base, const nlohmann::json& params);

}  // namespace mcp

namespace onto {
// The "instructions" text of every MCP "initialize" result.
std::string instructions();
}  // namespace onto
