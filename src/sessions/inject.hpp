#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "sessions/registry.hpp"

namespace corvantis::inject {

// Delivers one user message into the live session with that id through its
// messaging socket (its registry entry is looked up first). not_found
// "session is not running", invalid when the session has no socket, failed
// when the token folder cannot be listed or the delivery fails.
runtime::task<err::Result<void>> inject(std::string id, std::string text);

// The same into the session of a registry entry the caller already holds
// (one listing gave every entry with its socket).
runtime::task<err::Result<void>> inject_entry(registry::Entry entry, std::string text);

// The session's peer token: of the files "<pid>.<anything>.key" in the
// sessions folder, the newest one's "peerToken". None when there is no such
// file or it holds no token; an error only when the folder cannot be listed.
std::expected<std::optional<std::string>, std::error_code> peer_token(const std::filesystem::path& dir,
                                                                      std::int64_t pid);

// The bytes written to the socket: the optional auth line and the user
// message line, each compact JSON with sorted keys and a line feed.
std::string wire(const std::optional<std::string>& token, std::string_view text);

// Connects, writes the whole buffer and half-closes, all within `limit`
// (a session that accepts and never reads cannot hold the caller). Blocking.
// The error is the reply text: "socket: …" when connecting fails.
std::expected<void, std::string> deliver(const std::string& socket_path, std::string_view bytes,
                                         std::chrono::milliseconds limit);

// The time limit for connect and write: CORVANTIS_INJECT_MS, else 5 s.
std::chrono::milliseconds limit();

}  // namespace corvantis::inject
