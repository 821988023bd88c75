// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "core/http/router.hpp"

namespace http {

std::vector<Route> routes() {
  return {
  };
}

}  // namespace http
