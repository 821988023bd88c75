// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "core/http/router.hpp"
#include "overview/history.hpp"
#include "sessions/local_api.hpp"
#include "sessions/tracker.hpp"

namespace http {

std::vector<Route> routes() {
  return {
      {"/api/restore", "POST", Query::none, Body::none, &tracker::restore_take},
      {"/api/restore/done", "POST", Query::none, Body::none, &tracker::restore_done},
      {"/api/local/asks", "GET", Query::none, Body::none, &local_api::local_asks},
      {"/api/local/{id}/events", "GET", Query::none, Body::none, &local_api::local_events},
      {"/api/search", "GET", Query::map, Body::none, &history::search_route},
  };
}

}  // namespace http
