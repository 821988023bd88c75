#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/runtime.hpp"
#include "sessions/spawn.hpp"

// The live local agent sessions, from the agent's own session registry
// (~/.claude/sessions/*.json): which are running, and what each is doing.
namespace corvantis::registry {

// The name of the one standing agent that the phone talks to: the listing
// puts it first, the team and the tracker leave it alone.
inline constexpr std::string_view kOrchestrator = "orchestrator";
// The title it is shown under, whatever the titles file holds.
inline constexpr std::string_view kOrchestratorTitle = "Corvantis_Orchestrator";
// Whether a session's name is the orchestrator's.
inline bool is_orchestrator(const std::optional<std::string>& name) {
  return name == kOrchestrator;
}

// One entry of the agent CLI's session registry, as its file holds it (the
// members are named as the file's keys). The agent CLI owns the file, so it
// is read leniently: a member holds a value only when it has the member's
// type, and everything else is kept in `extra`.
struct Entry {
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> pid;
  std::optional<std::string> procStart;  // the process's start, as proc records it
  std::optional<std::string> entrypoint;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> waitingFor;
  std::optional<std::string> kind;
  std::optional<std::string> version;
  std::optional<std::int64_t> startedAt;  // ms since the epoch
  std::optional<std::int64_t> updatedAt;
  std::optional<std::int64_t> statusUpdatedAt;
  std::optional<std::string> messagingSocketPath;
  nlohmann::json extra;
};
BOOST_DESCRIBE_STRUCT(Entry, (),
                      (sessionId, pid, procStart, entrypoint, cwd, name, status, waitingFor, kind, version, startedAt,
                       updatedAt, statusUpdatedAt, messagingSocketPath))

// One live session: its registry entry joined with its transcript's tail,
// its title and its spawn record. Values come from other programs' files,
// so a member holds a value only when it has the member's type; whatever
// else was there is kept in `extra` and written back as it was.
struct LocalSession {
  std::optional<std::string> id;  // the registry's sessionId
  std::optional<std::int64_t> pid;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> model;  // from the transcript's tail, as are effort, doing, last_task and ask
  std::optional<std::string> effort;
  std::optional<std::string> status;
  std::optional<std::string> kind;
  std::optional<std::string> version;
  std::optional<std::int64_t> started;  // ms since the epoch
  std::optional<std::int64_t> updated;  // ms since the epoch; the listing's order
  std::optional<std::string> doing;
  std::optional<std::string> last_task;
  std::optional<std::string> human;  // from the session's title record
  std::optional<std::string> desc;
  std::optional<nlohmann::json> ask;  // {id, questions}: an open question
  std::optional<spawn::SpawnRecord> spawned;
  std::optional<nlohmann::json> subagents;
  nlohmann::json extra;
};
BOOST_DESCRIBE_STRUCT(LocalSession, (),
                      (id, pid, cwd, name, model, effort, status, kind, version, started, updated, doing, last_task,
                       human, desc, ask, spawned, subagents))

// What a registry file held when it was last read, kept while the file is
// unchanged: listings run on every dashboard poll, and most files change only
// when their session's status does. A file written within the settling time
// is read again (a rewrite within the file time's granularity keeps its
// stamp).
// An entry whose process was found gone stays gone while its file is
// unchanged: a pid and start time never run again.
struct Seen {
  struct stat st {};
  std::optional<Entry> entry;  // none: not a listable entry
  bool gone = false;
};

// The listing's seen files by path, the module's process state (src/app
// builds it and binds it once; pool threads use it until the process ends).
struct State {
  std::mutex lock;
  std::unordered_map<std::string, Seen> files;
};
void bind(State& state);

// The registry entries whose process is alive (pid running and started at
// the entry's procStart), in listing order. Start times come from /proc on
// Linux, from one `ps` child for all elsewhere. Blocking.
std::vector<Entry> session_entries();

// The live sessions, newest activity first. Blocking.
std::vector<LocalSession> sessions();
// The same with the titles file's content as the caller read it (the
// snapshot reads it once for the listing and its own titles).
std::vector<LocalSession> sessions(const nlohmann::json& titles);
// The same for asynchronous callers (runs on the blocking pool); an empty
// list when the listing fails.
runtime::task<std::vector<LocalSession>> live();

// The listing as a JSON array of records, for code that passes it on.
nlohmann::json to_json(const std::vector<LocalSession>& list);

// The live session that made a request, found by session id or by the
// parent process id (pid <= 0 means none); the first either way wins.
std::optional<LocalSession> caller(const std::vector<LocalSession>& sessions, std::string_view id, std::int64_t pid);

// A session's status as its registry entry says.
struct Status {
  std::int64_t at = 0;  // `statusUpdatedAt`, ms
  bool asking = false;  // "waiting" for a permission prompt
  bool ended = false;   // the entry's process is known to be gone
};
// The status of each of the given sessions, by session id, from its newest
// entry. Entries without `statusUpdatedAt` are left out. Blocking.
std::map<std::string, Status> statuses(const std::set<std::string>& ids);

// The registry entry of the live session with that id, or not_found
// "session is not running". Blocking.
err::Result<Entry> local_entry(std::string_view id);

// The (session id, name) of each live session that has a name.
using LiveNames = std::set<std::pair<std::string, std::string>>;

// The spawn record of a registry entry, or none. Matches by name (re-pointing
// the record's "sid" unless a live session under that name holds it), by
// the process its launch started, by id, or by start time within two
// minutes of registration (claiming the record). The record is returned as
// the file holds it.
std::optional<nlohmann::json> spawn_entry(const spawn::Registry& spawned, const nlohmann::json& entry,
                                          const LiveNames& live);

// The agent-server tasks that belong to the session of that lower-cased name
// and are recent enough, as copies in input order.
nlohmann::json attach_tasks(const nlohmann::json& tasks, std::chrono::system_clock::time_point now,
                            std::string_view name_lower);

}  // namespace corvantis::registry
