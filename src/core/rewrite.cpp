#include "core/rewrite.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"

namespace corvantis::rewrite {

std::filesystem::path through_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::expected<void, std::error_code> kept(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const auto old_mode = static_cast<unsigned>(st.st_mode & 07777);
  // The new file is made no wider than the old one, and once in place gets
  // the old mode exactly, as the umask may have narrowed it.
  if (auto w = files::write_local(path, bytes, existed ? old_mode : mode); !w) return w;
  if (existed && ::chmod(path.c_str(), static_cast<mode_t>(old_mode)) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace corvantis::rewrite
