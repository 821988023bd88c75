/*
 * Shared helpers for clocks, ids, UTF-8 text, environment values, JSON access and time parsing.
 * Functions that walk text by character, such as clip, slug, lower and trim_space, rely on
 * decode_one, which reports an invalid byte as -1 with length 1, so their loops move forward on
 * bad input too. The folder helpers read the environment through env. For JSON of another shape,
 * member, as_i64 and text_of answer with null or none instead of throwing.
 */
#include "core/util.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <random>

#include "core/log.hpp"

namespace corvantis::util {
namespace {

// Built once and kept for the life of the process, so case rules do not depend on the locale the
// process runs under. The second name is tried where the first does not exist.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// One UTF-8 sequence at text[i]; the code point and its length, or -1 and 1
// for a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The leading one bits give the length: E2 is 1110 0010, so 3. A continuation byte, or F8 and
  // above, gives 0.
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {static_cast<char32_t>(-1), 1};
  // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x7f >> 3 = 0x0f, and cp
  // goes from 0x2 to 0x82 to 0x20AC.
  char32_t cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return {static_cast<char32_t>(-1), 1};
    cp = (cp << 6) | (cc & 0x3f);
  }
  // The smallest code point that needs n bytes. Anything lower is an overlong form: C0 80 is
  // refused rather than read as U+0000.
  static const char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {static_cast<char32_t>(-1), 1};
  return {cp, n};
}

// The caller must pass a valid code point, since the branches choose by size alone. U+03C3 takes
// the second one and becomes CF 83.
void encode_one(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Asks the fixed UTF-8 locale, so the sigma rule in lower does not change with the process's own
// LC_CTYPE.
bool cased_letter(char32_t cp) {
  auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, utf8_locale()) || iswlower_l(w, utf8_locale());
}

}  // namespace

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) throw Fault("clock is before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string new_uuid() {
  unsigned char bytes[16];
  // Straight from the kernel: the cryptography library, once started, keeps
  // megabytes resident that an idle server does not need.
  if (::getentropy(bytes, sizeof bytes) != 0) {
    // Fallback when the kernel call fails: one draw per byte, of which the low eight bits are
    // kept.
    thread_local std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += "0123456789abcdef"[bytes[i] >> 4];
    out += "0123456789abcdef"[bytes[i] & 15];
  }
  return out;
}

// An invalid byte counts as one character. For "añb" (4 bytes) and n = 2 the loop stops at i = 3,
// so the mark is added; with n = 3 it reaches the end and the text comes back as it is.
std::string clip(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += decode_one(text, i).second;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

// Stops at the lead byte of character n + 1, so the continuation bytes of the nth character stay
// with it and no sequence is cut. For "añb" and n = 2 the break comes at i = 3.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (count++ == n) break;
  }
  return std::string(text.substr(0, i));
}

// Steps by whole characters, so "é" gives one dash and not two, while an invalid byte gets a dash
// of its own. Different texts can share a slug: "a b" and "a.b" both give "a-b".
std::string slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '-';
      i += decode_one(text, i).second;
    }
  }
  return out;
}

std::filesystem::path home() {
  // A HOME that is not valid UTF-8 also comes back as none and raises the same Fault.
  auto h = env("HOME");
  if (!h) {
    logs::line("HOME not set");
    throw Fault("HOME not set");
  }
  return std::filesystem::path(*h);
}

std::filesystem::path data_dir() {
  return home() / ".corvantis";
}

std::filesystem::path source_dir() {
  // An empty variable counts as unset, and the compiled-in folder is used.
  if (auto dir = env("CORVANTIS_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return CORVANTIS_SOURCE_DIR;
}

// Invalid bytes are copied and ASCII is handled without the locale. Two characters have branches
// of their own because towlower_l maps one code point to one, without seeing its neighbours. The
// result can differ in length from the input, so byte offsets into one do not hold for the other.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_one(text, i);
    if (cp == static_cast<char32_t>(-1)) {
      out += text[i];
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to two characters
    } else if (cp == 0x3a3) {
      // Final sigma: after a cased letter and not before one.
      bool before = false, after = false;
      // Walks back over continuation bytes to the start of the previous character; the break ends
      // the loop after one round.
      for (std::size_t k = i; k > 0;) {
        std::size_t start = k - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        auto prev = decode_one(text, start).first;
        before = prev != static_cast<char32_t>(-1) && cased_letter(prev);
        break;
      }
      if (i + n < text.size()) {
        auto next = decode_one(text, i + n).first;
        after = next != static_cast<char32_t>(-1) && cased_letter(next);
      }
      // Only the direct neighbours count. The last letter of "ΟΔΟΣ" follows a cased letter and
      // ends the text, so it becomes U+03C2; the first of "ΣΑ" becomes U+03C3.
      encode_one(out, before && !after ? 0x3c2 : 0x3c3);
    } else {
      encode_one(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale())));
    }
    i += n;
  }
  return out;
}

// Fields are lowered once up front because each may be searched for several filters. With filters
// but no fields the answer is false.
bool matches(const std::vector<std::string>& filters, const std::vector<std::string>& fields) {
  if (filters.empty()) return true;
  std::vector<std::string> low;
  low.reserve(fields.size());
  for (const auto& f : fields) low.push_back(lower(f));
  for (const auto& f : filters) {
    auto lf = lower(f);
    for (const auto& field : low)
      if (field.find(lf) != std::string::npos) return true;
  }
  return false;
}

// The result refers into j or to one shared null, so it must not be used after j is gone. Calls
// can be chained, since a member of null is null again.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

bool is_text(const nlohmann::json& j, std::string_view s) {
  // The type test must come first: get_ref throws when j is no string.
  return j.is_string() && j.get_ref<const std::string&>() == s;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_one(text, i);
    if (cp == static_cast<char32_t>(-1)) return false;
    i += n;
  }
  return true;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// An overload of its own, because turning ordered_json into json would lose the order of its keys.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view trim(std::string_view text) {
  // A fixed list instead of isspace, whose answer depends on the locale and which is undefined for
  // negative char values.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

namespace {
// The Unicode White_Space property.
bool space(char32_t cp) {
  return (cp >= 0x9 && cp <= 0xd) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}
}  // namespace

// An i at or past the end gives 0 as well, so callers may probe without a range test.
std::size_t space_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  auto [cp, n] = decode_one(text, i);
  return space(cp) ? n : 0;
}

bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_one(text, i);
    if (space(cp)) return true;
    i += n;
  }
  return false;
}

// Returns a view into text, valid only as long as the caller's bytes are. The front is decoded
// forwards; at the back the start of the last character has to be found first.
std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, n] = decode_one(text, 0);
    if (!space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
    auto [cp, n] = decode_one(text, start);
    // The character must reach exactly to the end. A final U+3000 (E3 80 80) does and is removed;
    // with one stray 80 after it, 0 + 3 is not 4 and trimming stops.
    if (start + n != text.size() || !space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool blank(std::string_view text) {
  return trim_space(text).empty();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::int64_t env_ms(const char* name, std::int64_t fallback_ms) {
  auto v = env(name);
  if (!v || v->empty()) return fallback_ms;
  try {
    std::size_t used = 0;
    auto n = std::stoll(*v, &used);
    // stoll accepts a number followed by other text, so used tells "250ms" (3 of 5) from "250".
    // Text without a number, or one out of range, throws and ends at the fallback, as a negative
    // value does.
    if (used == v->size() && n >= 0) return n;
  } catch (const std::exception&) {
  }
  return fallback_ms;
}

}  // namespace corvantis::util

namespace corvantis::util {

std::optional<std::int64_t> as_i64(const nlohmann::json& j) {
  // Must come first: is_number_integer is true for unsigned values too, and reading 2^63 or more
  // as signed would not keep the value. A float such as 3.0 gives none.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::string text_or_empty(const nlohmann::json& j) {
  return text_of(j).value_or(std::string());
}

// Reads the first 19 characters by fixed position, then moves i over the optional fraction and the
// zone. Text left over after the zone makes the whole parse fail.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> rfc3339(std::string_view t) {
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, std::string_view set) {
    return i < t.size() && set.find(t[i]) != std::string_view::npos;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  // The tests for missing numbers stand before the dereferences. Second 60 is let through as a
  // leap second and becomes second 0 of the next minute in the sum below.
  if (!y || !mo || !d || !h || !mi || !sec || !at(4, "-") || !at(7, "-") || !at(10, "Tt") || !at(13, ":") ||
      !at(16, ":") || *h > 23 || *mi > 59 || *sec > 60)
    return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Refuses days the calendar lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  // Milliseconds only: whole years 0000-9999 then fit, where nanoseconds
  // would overflow past 2262.
  std::chrono::milliseconds frac{0};
  if (at(i, ".")) {
    ++i;
    const auto from = i;
    // For ".1234" the digits add 100, 20 and 3; then scale is 0, so further digits are read but
    // add nothing.
    int scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      frac += std::chrono::milliseconds((t[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == from) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at(i, "Zz")) {
    ++i;
  } else if (at(i, "+-")) {
    const auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (t[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 is 10:00:00, and a result may
  // fall on the day before or after.
  return std::chrono::sys_time<std::chrono::milliseconds>(date::sys_days(ymd)) + std::chrono::hours(*h) +
         std::chrono::minutes(*mi) + std::chrono::seconds(*sec) + frac - offset;
}

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  auto t = rfc3339(text);
  if (!t) return std::nullopt;
  // The time point already counts in milliseconds, so no cast is needed.
  return t->time_since_epoch().count();
}

}  // namespace corvantis::util
