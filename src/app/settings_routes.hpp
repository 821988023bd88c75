#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

// The state routes: the checks a record passes before it is saved name
// presets and repositories, and a save starts the team reconciliation, so
// they live above the record itself (core/settings).
namespace corvantis::settings {

// The first failing check of a record about to be saved, or none.
std::optional<std::string> check(const State& s);

runtime::task<http::Reply> get_state(http::Request& req);
runtime::task<http::Reply> put_state(http::Request& req, State s);

}  // namespace corvantis::settings
