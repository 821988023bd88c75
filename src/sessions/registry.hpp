#pragma once
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http/reply.hpp"
#include "core/runtime.hpp"

// The live local agent sessions, from the agent's own session registry.
namespace registry {

// JSON array of LocalSession records, newest activity first. Blocking.
nlohmann::json local_sessions();

// The same for asynchronous callers (runs on the blocking pool).
runtime::task<nlohmann::json> live_sessions();

// The raw registry entry of the live session with that id, or the error
// reply 404 "session is not running". Blocking.
std::expected<nlohmann::json, http::Reply> local_entry(std::string_view id);

}  // namespace registry
