#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/described.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// Search over past transcripts, straight on the files (no index, no cache):
// each transcript is scanned as raw text and only the lines holding the
// needle are parsed.
namespace corvantis::history {

struct Hit {
  std::string session_id;
  std::string cwd;
  std::string title;
  std::string snippet;
  std::int64_t modified_ms = 0;
  std::optional<std::string> last_ts;

  static constexpr bool sorted_keys = true;
};
BOOST_DESCRIBE_STRUCT(Hit, (), (session_id, cwd, title, snippet, modified_ms, last_ts))
// Keys in ascending order, no last_ts as null.
using described::to_json;

// Transcripts (projects/*/*.jsonl) with their modification time in ms,
// newest first.
std::vector<std::pair<std::filesystem::path, std::int64_t>> sessions(const std::filesystem::path& folder);

// A file's text, invalid UTF-8 replaced; none when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);

// [start, end) of the line holding byte pos, without its line feed.
std::pair<std::size_t, std::size_t> line_bounds(std::string_view text, std::size_t pos);

// The searchable conversation texts of one transcript line (views into it).
std::vector<std::string_view> texts(const nlohmann::json& line);

// White-space runs as one blank, none at either end.
std::string collapse(std::string_view text);

// 160 characters of the collapsed text around the first match of the folded
// query, with "…" where cut; none without a match. A text of `long_from`
// bytes or more is not collapsed whole (the result is the same).
inline constexpr std::size_t kLongText = 1024 * 1024;
std::optional<std::string> snippet(std::string_view text, std::string_view folded_query,
                                   std::size_t long_from = kLongText);

// In a transcript line of many MB, strings of this many bytes or more are
// read where they stand in the scan's buffer, not copied.
inline constexpr std::size_t kLongString = 64 * 1024;

// The hit for a transcript: title, folder and latest time from its lines.
Hit hit(const std::filesystem::path& path, std::int64_t modified_ms, std::string_view text, std::string snippet);

// The hit made from a transcript read whole (an empty snippet); none when
// it cannot be read, or is too large to hold: an allocation that fails
// while it is read or parsed ends only its own hit, and the log names the
// transcript (once per path and size).
std::optional<Hit> read_hit(const std::filesystem::path& path, std::int64_t modified_ms);

// The newest sessions that have a title (count: at most that many).
std::vector<Hit> recent(const std::filesystem::path& folder, std::optional<std::size_t> count);

// At most `limit` sessions whose conversation or title holds the query,
// newest first. `titles`: session id → title shown.
std::vector<Hit> search(const std::filesystem::path& folder, std::string_view query, std::size_t limit,
                        const std::map<std::string, std::string>& titles);

// The scans' running costs behind scan_work, the module's process state:
// src/app builds it and binds it once.
struct State {
  std::atomic<std::uint64_t> searched{0}, moved{0}, parsed{0}, kept{0};
  // The transcripts skipped as too large to hold, by path and size: each
  // is logged once until its size changes.
  std::mutex skipped_mu;
  std::set<std::pair<std::string, std::uint64_t>> skipped;
};
void bind(State& state);

// What the transcript scans have cost since the process started, for tests
// that bound it: bytes the scanners looked through, bytes of held lines
// moved or copied within the buffers, bytes of lines parsed, and the room
// the last scan left its thread for the next one.
struct ScanWork {
  std::uint64_t searched = 0, moved = 0, parsed = 0, kept = 0;
};
ScanWork scan_work();

// GET /api/search?q=
runtime::task<http::Reply> get_search(http::Request& req);

}  // namespace corvantis::history
