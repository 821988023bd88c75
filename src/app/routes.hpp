#pragma once
#include <vector>

#include "core/http/router.hpp"

namespace corvantis::app {

// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
std::vector<http::Route> routes();

}  // namespace corvantis::app
