#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/reply.hpp"
#include "core/runtime.hpp"

namespace inject {

// Delivers one user message into a running session through its messaging
// socket. `session` is a registry entry (with "messagingSocketPath") or a
// record with an "id". Nothing on success, else the error reply.
runtime::task<std::optional<http::Reply>> inject(nlohmann::json session, std::string text);

}  // namespace inject
