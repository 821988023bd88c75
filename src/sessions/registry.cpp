#include "sessions/registry.hpp"

// Placeholder until the session registry is built: no live sessions.
namespace registry {

nlohmann::json local_sessions() { return nlohmann::json::array(); }

runtime::task<nlohmann::json> live_sessions() {
  co_return co_await runtime::blocking([] { return local_sessions(); });
}

std::expected<nlohmann::json, http::Reply> local_entry(std::string_view) {
  return std::unexpected(http::Reply::text(404, "session is not running"));
}

}  // namespace registry
