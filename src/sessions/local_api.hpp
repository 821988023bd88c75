#pragma once
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The dashboard's routes on one running session.
namespace corvantis::local_api {

// A session id in a route path: 1 to 64 ASCII hexadecimal digits and "-".
bool valid_local_id(std::string_view id);

// GET /api/local/asks: the sessions waiting for an answer.
runtime::task<http::Reply> get_local_asks(http::Request& req);

// GET /api/local/{id}/events: the last 200 turns of the transcript's last
// 3 MiB, and whether the session runs.
runtime::task<http::Reply> get_local_events(http::Request& req);

}  // namespace corvantis::local_api
