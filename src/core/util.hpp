#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Small helpers every part of the system uses: ids, clocks, text shaping.
namespace corvantis::util {

// Raised when the operation under way cannot go on (no HOME, a clock before
// the epoch). The request gets no reply; the process goes on.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Milliseconds since the Unix epoch, wall clock.
std::int64_t now_ms();

// 36 characters: 128 random bits as 32 lower-case hexadecimal digits grouped
// 8-4-4-4-12, with no version bits.
std::string new_uuid();

// The first n characters (Unicode scalar values) of text, with "…" appended
// only when text had more.
std::string clip(std::string_view text, std::size_t n);
// The first n characters (counted by their lead bytes) of UTF-8 text, with
// nothing appended.
std::string first_chars(std::string_view text, std::size_t n);

// Every character other than an ASCII letter or digit becomes one "-".
std::string slug(std::string_view text);

// The home folder from HOME; throws Fault("HOME not set") when missing.
std::filesystem::path home();

// ~/.corvantis
std::filesystem::path data_dir();

// The source folder recorded at build time (ideas, restart's build, the page
// sources' stamp, the last fallback .env), or CORVANTIS_SOURCE_DIR.
std::filesystem::path source_dir();

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower(std::string_view text);

// A workspace filter test: true when filters is empty, or when some filter
// (lower-cased) occurs in some field (lower-cased).
bool matches(const std::vector<std::string>& filters, const std::vector<std::string>& fields);

// The member `key` of an object; null when it is missing or j is no object.
const nlohmann::json& member(const nlohmann::json& j, const char* key);

// A JSON integer that fits a signed 64-bit integer; none for anything else.
std::optional<std::int64_t> as_i64(const nlohmann::json& j);

// The string value of j, or none when j is no string.
std::optional<std::string> text_of(const nlohmann::json& j);

// The string value of j, or the empty text when j is no string.
std::string text_or_empty(const nlohmann::json& j);

// Is j the JSON string s?
bool is_text(const nlohmann::json& j, std::string_view s);

// Calls f with each line of text (without "\n", and without a "\r" right
// before it); a last line without a line feed counts too.
template <class F>
void each_line(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    auto line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
}

// Is text valid UTF-8?
bool valid_utf8(std::string_view text);

// JSON text, compact, raw UTF-8 (invalid bytes replaced rather than thrown on).
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);
// JSON text indented by two spaces, for the files people may read.
std::string dump_pretty(const nlohmann::json& j);
std::string dump_pretty(const nlohmann::ordered_json& j);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

// Trims every Unicode white-space character (White_Space property) at both
// ends of UTF-8 text.
std::string_view trim_space(std::string_view text);

// True when text is empty or only such white space: the one test of every
// route that refuses blank text.
bool blank(std::string_view text);
// Length in bytes of the Unicode white-space character at text[i], 0 when
// the character there is not white space.
std::size_t space_at(std::string_view text, std::size_t i);
// Does UTF-8 text hold a Unicode white-space character anywhere?
bool has_space(std::string_view text);

// The value of an environment variable, if set and valid UTF-8.
std::optional<std::string> env(const char* name);

// An RFC 3339 date-time (date "T" time, optional fraction, "Z" or an
// offset) as an instant to the millisecond, finer digits dropped; none for
// any other text. The one parser of outside time texts in the system.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> rfc3339(std::string_view text);

// The same as milliseconds since the Unix epoch.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

// A time span from an environment variable in milliseconds, for tests that
// must not wait for real; otherwise the fallback.
std::int64_t env_ms(const char* name, std::int64_t fallback_ms);

}  // namespace corvantis::util
