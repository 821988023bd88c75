#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"

// The spawn registry: every agent session the system itself started under a
// name, in ~/.corvantis/spawned.json (agent name → record). All functions
// block (file read and write); call them on the blocking pool.
namespace corvantis::spawn {

// One agent's record. A new one holds `persona` and `at`; the others are
// set as the agent goes on (mark_spawn takes any key, kept in `extra`).
struct SpawnRecord {
  std::optional<std::string> persona;  // first line of the role text, up to 140 characters
  std::optional<std::int64_t> at;      // registration, ms since the epoch
  std::optional<std::string> sid;      // the session that took the record
  std::optional<std::int64_t> pid;     // the process its launch started
  std::optional<std::string> preset;   // the preset it was launched from
  std::optional<std::string> flow;     // the flow it orchestrates
  std::optional<std::string> team;     // the workspace whose team it belongs to
  nlohmann::json extra;
};
BOOST_DESCRIBE_STRUCT(SpawnRecord, (), (persona, at, sid, pid, preset, flow, team))

// The file's content: agent name → record as written (a record edited by
// hand into something other than an object is kept as it is).
using Registry = std::map<std::string, nlohmann::json>;

// ~/.corvantis/spawned.json
std::filesystem::path spawned_path();

// The lock every read-change-write of the registry holds from the read to
// the end of the write. Readers that only look take no lock.
std::mutex& spawned_lock();

// The records by agent name, read without the lock (a record that is no
// object reads as an empty one); none when the file is missing or cannot
// be read.
std::map<std::string, SpawnRecord> records();

// Removes an agent's record (its launch failed, so the name is free again);
// a failed write is logged.
void drop_spawn(const std::string& name);

// Registers an agent: the trimmed name (or a fresh "agent-xxxx"), with a
// one-line persona summary. The registered name; invalid for a name that
// breaks the rules or is taken, failed when the file cannot be read or written.
err::Result<std::string> register_spawn(const std::optional<std::string>& name,
                                        const std::optional<std::string>& persona);

// Sets one key of an existing record; nothing happens when there is none or
// the registry cannot be read or written.
void mark_spawn(std::string_view name, std::string_view key, const nlohmann::json& value);

}  // namespace corvantis::spawn
