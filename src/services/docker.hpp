#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The operator's running Docker containers, asked of the `docker` program on
// every request (nothing is kept).
namespace corvantis::docker {

// {available: true, containers} from what `docker ps --format '{{json .}}'`
// printed; lines that are not JSON are skipped.
nlohmann::ordered_json containers(std::string_view out);

// The error shown for a last failure text ("Docker Desktop isn't running"
// for the daemon's own complaints).
std::string shown_error(std::string_view last);

// GET /api/docker
runtime::task<http::Reply> get_docker(http::Request& req);

}  // namespace corvantis::docker
