#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The one reply the dashboard polls: plan usage with its forecast, the live
// sessions of a workspace with their load, git state and titles, the
// machine's load, cloud sessions, Cyrus servers with their tasks, skills.
namespace corvantis::snapshot {

// The keys the snapshot adds to one selected session record: `mem_mb` and
// `cpu` when usage has a figure (memory in MB, CPU percent), `chat`, `title`.
void add_load(nlohmann::json& session, const std::pair<double, double>& usage);

// GET /api/snapshot?ws=
runtime::task<http::Reply> get_snapshot(http::Request& req);

}  // namespace corvantis::snapshot
