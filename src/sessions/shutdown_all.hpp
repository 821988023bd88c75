#pragma once
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "sessions/registry.hpp"

// Winding down every agent session (namespace `shutdown_all`: `shutdown` is
// taken by the socket call): a fixed notice typed into each, then a
// watcher that closes each one once it has had time to finish its turn.
namespace corvantis::shutdown_all {

// Set by the first shutdown request; the supervisors start no agent after.
extern std::atomic<bool> ACTIVE;

extern const std::string_view MESSAGE;

// The status of each of the ids that still runs. An id missing from the
// listing is looked up by itself before it counts as ended. Blocking.
std::map<std::string, std::string> still_running(const std::vector<std::string>& ids,
                                                 const std::vector<registry::LocalSession>& listing);

// POST "/api/shutdown"
runtime::task<http::Reply> post_shutdown(http::Request& req);

// Closes the watched sessions: idle ones after 30 s, busy ones after 120 s
// (CORVANTIS_SHUTDOWN_IDLE_MS, CORVANTIS_SHUTDOWN_BUSY_MS; checks every
// CORVANTIS_SHUTDOWN_TICK_MS, 5 s).
runtime::task<void> close_when_done(std::vector<std::string> ids);

}  // namespace corvantis::shutdown_all
