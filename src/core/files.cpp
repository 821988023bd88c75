/*
 * Reads, replaces, inspects, sweeps and sets aside files. A write goes to a fresh temporary in the
 * target's folder, which is flushed and renamed over the target before the folder is flushed too.
 * The temporary's name follows a fixed pattern, by which the sweep finds what an interrupted write
 * left. The locks taken inside a write are separate from those handed to callers, so a caller may
 * hold its own lock while it writes.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "core/log.hpp"
#include "core/os.hpp"

namespace corvantis::files {
namespace {

// Two paths may share a stripe; they then only wait for each other, since a writer holds one
// stripe at a time.
constexpr std::size_t kStripes = 64;

std::size_t stripe(const std::filesystem::path& path) {
  return std::hash<std::string>{}(path.lexically_normal().string()) % kStripes;
}

// Must run before another system call, such as close or unlink, can overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// A fresh temporary sibling: never shared by two writers, so one writer can
// not install another's half-written bytes.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // Straight from the kernel: the first file write would otherwise start the
  // whole cryptography library, whose pages then stay resident.
  unsigned char r[6];
  if (::getentropy(r, sizeof r) != 0) {
    // The process number and a counter keep names apart when no random bytes come; should one
    // still collide, O_EXCL in write_local makes the open fail.
    static std::atomic<unsigned> counter{0};
    auto n = counter.fetch_add(1) ^ static_cast<unsigned>(getpid());
    std::memcpy(r, &n, sizeof n);
    r[4] = r[5] = 0;
  }
  std::string tag;
  for (auto b : r) tag += fmt::format("{:02x}", b);
  auto stem = path.filename().string();
  // The name notes.json is cut to notes; the leading dot of .env starts no extension, so that name
  // stays whole.
  auto dot = stem.rfind('.');
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  return path.parent_path() / ("." + stem + "." + tag + ".tmp");
}

constexpr std::size_t kTagDigits = 12;

// ".<name>.<12 hex digits>.tmp", as temp_sibling makes them.
bool is_temporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  // Without the suffix, the shortest match has 15 characters: a dot, one of the name, a dot and 12
  // digits.
  if (name.size() < kTagDigits + 3 || name[name.size() - kTagDigits - 1] != '.') return false;
  return std::ranges::all_of(name.substr(name.size() - kTagDigits),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A rename changes the folder's entries, so making it durable takes a flush of the folder itself,
// not of the file.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const bool ok = ::fsync(fd) == 0;
  auto err = last_error();
  ::close(fd);
  if (!ok) return std::unexpected(err);
  return {};
}

}  // namespace

std::optional<Stamp> stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto mt = os::modified(st);
  return Stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(mt.tv_sec), static_cast<std::int64_t>(mt.tv_nsec)};
}

std::optional<std::int64_t> mtime_ms(const std::filesystem::path& path) {
  const auto s = stamp(path);
  // A time of 1 s and 500000000 ns gives 1500; one before 1970 has negative seconds and gives
  // none.
  if (!s || s->sec < 0) return std::nullopt;
  return s->sec * 1000 + s->nsec / 1000000;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  // Opening a folder read-only succeeds, so a folder is told apart here rather than by the open.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  // The size is just a hint for memory: the loop reads until the end, so a file that grows
  // meanwhile, or reports size zero, is still read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::error_code> write_local(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode) {
  static std::array<std::mutex, kStripes> locks;
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  std::lock_guard lock(locks[stripe(path)]);
  auto tmp = temp_sibling(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the name points at them: after a power
  // loss the file is the old or the new one, never an empty one.
  if (::fsync(fd) != 0) {
    auto err = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::close(fd) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // Once this succeeds the new bytes are in place: a folder flush that fails afterwards is
  // returned as an error although the file has changed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // And the rename itself is on the disk before the write is acknowledged.
  return sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

std::size_t sweep_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !is_temporary(it->path().filename().string())) continue;
    auto mtime = std::filesystem::last_write_time(it->path(), ec);
    // A young temporary may belong to a write still under way.
    if (ec || now - mtime < min_age) {
      ec.clear();
      continue;
    }
    if (std::filesystem::remove(it->path(), ec)) ++removed;
    // The loop stops on a set ec, so one file that cannot be removed must not leave it set.
    ec.clear();
  }
  return removed;
}

std::mutex& guard(const std::filesystem::path& path) {
  // One lock per file (never shared by two files, so holding two never
  // deadlocks on a hash collision); the set of files is small and fixed.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  // Entries are never erased and each mutex has its own allocation, so the returned reference
  // stays valid while the map grows.
  auto& m = locks[path.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::string_view why) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // Never over an earlier damaged copy of the same second.
  const auto base = path.string() + ".damaged-" + stamp;
  auto target = std::filesystem::path(base);
  std::error_code ec;
  // A rename would silently replace an existing target, so a free name is sought first: the plain
  // one, then -2 up to -100, after which it gives up with file_exists. A failed lookup also enters
  // the loop, to be returned as an error.
  for (int n = 2; std::filesystem::exists(target, ec) || ec; ++n) {
    if (ec || n > 100) return std::unexpected(ec ? ec : std::make_error_code(std::errc::file_exists));
    target = base + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    auto e = last_error();
    logs::line("{}: damaged ({}) and cannot be moved aside: {}", path.filename().string(), why, e.message());
    return std::unexpected(e);
  }
  logs::line("{}: damaged ({}), moved aside as {}", path.filename().string(), why, target.filename().string());
  return target;
}

}  // namespace corvantis::files
