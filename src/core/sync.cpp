#include "core/sync.hpp"

#include "core/files.hpp"

namespace store {

// Until the store mirror is built, nothing is queued.
void mirror(const std::filesystem::path&) {}
std::optional<std::string> key_of(const std::filesystem::path&) { return std::nullopt; }
void enqueue(std::string, std::optional<nlohmann::json>) {}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto r = files::write_local(path, bytes);
  if (r) mirror(path);
  return r;
}

}  // namespace store
