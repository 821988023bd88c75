#pragma once
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/presets.hpp"

// The tools that agents call over MCP. All but the ontology tools are thin
// clients of the running server's JSON API on the loopback interface.
namespace corvantis::mcp {

// The tool list of "tools/list": eleven forwarded tools, then the ontology
// tools. Rebuilt on every call so a saved preset shows up at once.
nlohmann::json tools();

// Runs one "tools/call" (params: the request's "params", or null). Never
// fails at the protocol level: a failed tool is a result with "isError".
nlohmann::json call(const std::string& base, const nlohmann::json& params);

// The caller's identity for the server: {"from": the session id Claude Code
// gave this process, "ppid": the Claude Code process}.
nlohmann::json me();

// A bus post body: me() plus kind and text, and "to" only when given.
nlohmann::json bus_post(std::string_view kind, const std::optional<nlohmann::json>& to, const nlohmann::json& text);

// "{name}: {role}" per preset, joined by "; ".
std::string preset_help();

// One request to the server: GET without a body, POST with one. The parsed
// reply of a 2xx status, or the error text the agent sees.
std::expected<nlohmann::json, std::string> api(const std::string& base, std::string_view path,
                                               const std::optional<nlohmann::json>& body = std::nullopt);

// The task list, narrowed to one column when `col` is a string.
std::expected<nlohmann::json, std::string> list_tasks(const std::string& base, const nlohmann::json& args);
// The items of a task list whose "col" equals col; [] for a non-list.
nlohmann::json in_column(const nlohmann::json& tasks, std::string_view col);

// The body of a session launch: the arguments merged with their preset,
// the model checked, target and spawned set.
using PresetLookup = std::function<std::optional<presets::Preset>(std::string_view)>;
std::expected<nlohmann::json, std::string> spawn_body(const nlohmann::json& args, const PresetLookup& named);
std::expected<nlohmann::json, std::string> spawn_session(const std::string& base, const nlohmann::json& args);

}  // namespace corvantis::mcp

namespace corvantis::onto {
// The "instructions" text of every MCP "initialize" result.
std::string instructions();
}  // namespace corvantis::onto
