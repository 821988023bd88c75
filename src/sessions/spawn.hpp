#pragma once
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/reply.hpp"

// The spawn registry: every agent session the system itself started under a
// name, in ~/.corvantis/spawned.json (agent name → record). All functions
// block (file read and write); call them on the blocking pool.
namespace spawn {

// ~/.corvantis/spawned.json
std::filesystem::path spawned_path();

// The lock every read-change-write of the registry holds from the read to
// the end of the write. Readers that only look take no lock.
std::mutex& spawned_lock();

// Registers an agent: the trimmed name (or a fresh "agent-xxxx"), with a
// one-line persona summary. The registered name, or the error reply.
std::expected<std::string, http::Reply> register_spawn(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& persona);

// Sets one key of an existing record; nothing happens when there is none or
// the registry cannot be read or written.
void mark_spawn(std::string_view name, std::string_view key, const nlohmann::json& value);

}  // namespace spawn
