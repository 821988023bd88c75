// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "core/http/router.hpp"
#include "core/settings.hpp"

namespace http {

std::vector<Route> routes() {
  return {
      {"/api/state", "GET", Query::none, Body::none, &settings::get_state},
      {"/api/state", "PUT", Query::none, Body::json, typed<settings::State>(&settings::put_state)},
  };
}

}  // namespace http
