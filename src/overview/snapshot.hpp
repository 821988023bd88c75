#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/keyed_locks.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "services/gitstate.hpp"
#include "sessions/registry.hpp"

// The one reply the dashboard polls: plan usage with its forecast, the live
// sessions of a workspace with their load, git state and titles, the
// machine's load, cloud sessions, Cyrus servers with their tasks, skills.
namespace corvantis::snapshot {

// One session of the snapshot: the live session's record and what the poll
// adds to it: its load (`mem_mb`, `cpu`) when usage has a figure, `chat`,
// `title`, and `git` when the folder has it. The reply is a sorted object,
// so all these keys come out in ascending order, the record's among them.
struct Row {
  registry::LocalSession session;
  std::optional<std::pair<double, double>> load;  // memory in MB, CPU percent
  bool chat = false;                              // runs in the chats folder
  std::optional<std::string> title;               // null when it has none yet
  std::optional<gitstate::Local> git;
  std::string folder() const { return session.cwd.value_or(""); }
};
nlohmann::json to_json(const Row& row);

// The machine's load: memory in MB and CPU percent of the whole machine,
// its memory, the processors this process may run on.
struct Machine {
  std::int64_t mem_mb = 0;
  double cpu = 0;
  std::optional<double> total_mb;
  unsigned cores = 1;
};

// The module's process state: src/app builds it and binds it once.
struct State {
  // The settings as last read, with the file's stamp then: every poll needs
  // them, and they change only when the operator saves. A new stamp (a save
  // renames a new file in; a hand edit changes the time or size) reads
  // again.
  struct Settings {
    std::mutex m;
    std::optional<files::Stamp> stamp;
    std::optional<settings::State> state;
  } settings;
  // One git lookup per folder at a time, whoever asks: a second poll
  // waiting then finds the first one's answer in the git cache.
  runtime::KeyedLocks<> folders;
};
void bind(State& state);

// What one poll shows of a workspace.
struct Snapshot {
  std::string workspace;  // its id
  nlohmann::json usage;   // plan usage with its forecast, or {error}
  std::vector<Row> local;
  std::optional<Machine> sys;  // none when usage has no figure
  nlohmann::json cloud;        // the cloud sessions its filters match, or {error}
  nlohmann::json cyrus;        // the Cyrus servers, each with its tasks
  nlohmann::json cyrus_error;  // why the tasks are missing, else null
  nlohmann::json skills;
};
nlohmann::json to_json(const Snapshot& s);

// The snapshot of the workspace with that id (the first one when none is
// given or none has it). Fails when the settings cannot be read or hold no
// workspace, or a part of the poll threw.
runtime::task<err::Result<Snapshot>> poll(std::optional<std::string> ws_id);

// GET /api/snapshot?ws=
runtime::task<http::Reply> get_snapshot(http::Request& req);

}  // namespace corvantis::snapshot
