#include "sessions/inject.hpp"

// Placeholder until message injection is built.
namespace inject {

runtime::task<std::optional<http::Reply>> inject(nlohmann::json, std::string) {
  co_return http::Reply::text(500, "message injection is not available");
}

}  // namespace inject
