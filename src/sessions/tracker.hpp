#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "sessions/registry.hpp"

// Which local sessions were running, so that after a restart the dashboard
// can offer to reopen those that are gone: running.json is rewritten on
// every pass, and at start the sessions of the last pass of the previous
// process that no longer run become the restore list (restore.json).
namespace corvantis::tracker {

// The running map: session id → {cwd, id, name, seen} (seen in seconds; the
// keys' sorted order is the entry's declared order).
using Running = std::map<std::string, nlohmann::json>;

// The restore list the dashboard is offered, the module's process state
// (src/app builds it and binds it once).
struct State {
  std::mutex m;
  std::vector<nlohmann::json> list;
};
void bind(State& state);

std::filesystem::path running_path();  // ~/.corvantis/running.json
std::filesystem::path pending_path();  // ~/.corvantis/restore.json

// Stamps every live session with now and drops entries seen 60 s ago or more.
void remember(Running& map, const std::vector<registry::LocalSession>& live, std::int64_t now);

// The entries of the previous process's last pass that are not live now
// (never the orchestrator), in stored order.
std::vector<nlohmann::json> to_restore(std::vector<nlohmann::json> entries,
                                       const std::vector<registry::LocalSession>& live);

// The background task: the start step, then a pass every 10 seconds.
runtime::task<void> track_running();

// POST /api/restore: the restore list (unchanged).
runtime::task<http::Reply> post_restore(http::Request& req);
// POST /api/restore/done: empties the list and deletes restore.json.
runtime::task<http::Reply> post_restore_done(http::Request& req);

}  // namespace corvantis::tracker
