#pragma once
#include <chrono>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/runtime.hpp"

// The live local agent sessions, from the agent's own session registry
// (~/.claude/sessions/*.json): which are running, and what each is doing.
namespace registry {

// The name of the one standing agent that the phone talks to: the listing
// puts it first, the team and the tracker leave it alone.
inline constexpr std::string_view kOrchestrator = "orchestrator";

// The registry entries whose process is alive (pid running and started at
// the entry's procStart), in listing order. Start times come from /proc on
// Linux, from one `ps` child for all elsewhere. Blocking.
nlohmann::json session_entries();

// JSON array of LocalSession records, newest activity first. Blocking.
nlohmann::json local_sessions();
// The same with the titles file's content as the caller read it (the
// snapshot reads it once for the listing and its own titles).
nlohmann::json local_sessions(const nlohmann::json& titles);

// The same for asynchronous callers (runs on the blocking pool); an empty
// list when the listing fails.
runtime::task<nlohmann::json> live_sessions();

// A session's status as its registry entry says.
struct Status {
  std::int64_t at = 0;  // `statusUpdatedAt`, ms
  bool asking = false;  // "waiting" for a permission prompt
};
// The status of each of the given sessions, by session id. Entries without
// `statusUpdatedAt` are left out; the processes are not checked. Blocking.
std::map<std::string, Status> statuses(const std::set<std::string>& ids);

// The raw registry entry of the live session with that id, or the error
// reply 404 "session is not running". Blocking.
std::expected<nlohmann::json, http::Reply> local_entry(std::string_view id);

// The spawn record of a registry entry, or none. Matches by name (re-pointing
// the record's "sid" when its recorded session is not live), by id, or by
// start time within two minutes of registration (claiming the record).
std::optional<nlohmann::json> spawn_entry(const std::map<std::string, nlohmann::json>& spawned,
                                          const nlohmann::json& entry, const std::set<std::string>& live_ids);

// The agent-server tasks that belong to the session of that lower-cased name
// and are recent enough, as copies in input order.
nlohmann::json attach_tasks(const nlohmann::json& tasks, std::chrono::system_clock::time_point now,
                            std::string_view name_lower);

}  // namespace registry
