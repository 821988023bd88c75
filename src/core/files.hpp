#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/json_read.hpp"

// The system's own files. Every write goes through a unique temporary sibling
// and a rename, so a reader sees the old file or the whole new one.
namespace corvantis::files {

// Reads a whole file. Errors carry the operating system's text.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes bytes through a temporary sibling and a rename, creating the folder
// first; the file and then the folder are flushed to the disk before it
// returns. Writers of one path are serialised. `mode` is the new file's mode
// before the umask, set before any byte is written.
std::expected<void, std::error_code> write_local(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode = 0666);

// Removes the temporaries that interrupted writes left under `dir` (its
// subfolders included), when they are at least `min_age` old. For start-up;
// gives how many went.
std::size_t sweep_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age);

// What tells one version of a file from another: size, inode and
// modification time. A rewrite through a rename changes the inode, so even
// a same-sized rewrite within one clock tick shows.
struct Stamp {
  std::uint64_t size = 0, inode = 0;
  std::int64_t sec = 0, nsec = 0;
  bool operator==(const Stamp&) const = default;
};
// The file's stamp (links followed); none when it cannot be looked at.
std::optional<Stamp> stamp(const std::filesystem::path& path);
// The file's modification time in ms since the epoch, following links; none
// when it cannot be looked at or lies before the epoch.
std::optional<std::int64_t> mtime_ms(const std::filesystem::path& path);

// A lock for callers that read, change and write one file back: hold it
// across the whole step, on the blocking pool, never across a co_await.
std::mutex& guard(const std::filesystem::path& path);

// The JSON in a file as T; T's empty value on any failure (missing file,
// bad JSON, wrong shape). For readers that only show what is there.
template <class T>
T read_json(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return T{};
  auto parsed = json_read::parse(*text, !json_read::is_json_value<T>);
  if (!parsed) return T{};
  T out{};
  if (json_read::convert(*parsed, out)) return T{};
  return out;
}

// For read-change-write: a missing file reads as T's empty value, but any
// other failure is an error, so a damaged file is never replaced by an empty
// one behind the operator's back.
template <class T>
std::expected<T, std::string> read_json_checked(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return T{};
    return std::unexpected(path.filename().string() + ": " + text.error().message());
  }
  auto parsed = json_read::parse(*text, !json_read::is_json_value<T>);
  if (!parsed) return std::unexpected(path.filename().string() + ": " + parsed.error().message);
  T out{};
  if (auto e = json_read::convert(*parsed, out)) return std::unexpected(path.filename().string() + ": " + *e);
  return out;
}

// Moves a damaged file aside, beside itself, as `<name>.damaged-<UTC time>`
// (kept for the operator, never deleted) and says so in one line on standard
// error, `why` being what was wrong with it.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::string_view why);

// For read-change-write of a cache file that only this server writes and
// that counts as empty when damaged: a missing file is empty; one that reads
// but does not parse, or has the wrong shape, is set aside once and read as
// empty, so the next save starts afresh and the feature goes on. A file that
// cannot be read at all, or set aside, is an error as with read_json_checked.
// Never for another program's files or the operator's own.
template <class T>
std::expected<T, std::string> read_cache(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return T{};
    return std::unexpected(path.filename().string() + ": " + text.error().message());
  }
  std::string why;
  if (auto parsed = json_read::parse(*text, !json_read::is_json_value<T>); !parsed) {
    why = parsed.error().message;
  } else {
    // A list of values is taken over, not copied: the file may be large.
    if constexpr (std::is_same_v<T, nlohmann::json::array_t>)
      if (parsed->is_array()) return std::move(parsed->template get_ref<nlohmann::json::array_t&>());
    T out{};
    auto e = json_read::convert(*parsed, out);
    if (!e) return out;
    why = *e;
  }
  if (!set_aside(path, why)) return std::unexpected(path.filename().string() + ": " + why);
  return T{};
}

}  // namespace corvantis::files
