#pragma once
// One forward pass over a JSON text that needs no memory beyond a bit per
// open array or object: for texts that only have to be judged (sound or
// not, how large their values are) and never built. The fast reader's index
// takes four bytes per token, many times the size of a text of small
// numbers; this pass takes none.
//
// It is deliberately narrower than the exact reader: it answers "sound" only
// for texts that reader accepts, and gives up (false) on everything else,
// errors included, and on forms it leaves to that reader: a byte-order mark,
// a bare scalar, numbers long enough to overflow, a key with escapes, a
// lone surrogate, nesting past the limit. Whoever gives up here asks the
// exact reader, which also describes what is wrong.
//
// The visitor is told what the pass meets, in text order; each call returns
// false to give up:
//   bool open(bool object);    // '[' or '{'
//   bool close(bool object);   // ']' or '}'
//   bool key(std::string_view text);  // a member's name (never escaped)
//   bool string(std::string_view raw, std::size_t bytes, bool escaped);
//                              // raw: between the quotes; bytes: decoded length
//   bool number(std::string_view token);
//   bool literal(char first);  // 't', 'f' or 'n'
#include <bitset>
#include <cstddef>
#include <string_view>

namespace corvantis::json_scan {

inline constexpr std::size_t kMaxDepth = 512;

namespace detail {

inline bool space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
inline std::size_t utf8(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Four hex digits at p, or -1.
inline long hex4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A string from just past its opening quote: p ends past the closing one.
// Returns false when the string is not sound (or is a form left to the
// exact reader); `bytes` is its decoded length.
inline bool string(const unsigned char*& p, const unsigned char* end, std::size_t& bytes, bool& escaped) {
  bytes = 0;
  escaped = false;
  for (;;) {
    // Plain ASCII in a tight loop: most of most strings.
    const unsigned char* start = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    bytes += static_cast<std::size_t>(p - start);
    if (p == end) return false;
    const unsigned char c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          ++bytes;
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      const long cp = hex4(p + 2, end);
      if (cp < 0) return false;
      p += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        const long low = hex4(p + 2, end);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p += 6;
        bytes += 4;
      } else {
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
      }
      continue;
    }
    const std::size_t n = utf8(p, end);
    if (!n) return false;
    p += n;
    bytes += n;
  }
}

// A number from its first character; p ends past it. Longer tokens and
// exponents of more than two digits are left to the exact reader, which
// knows where they overflow.
inline bool number(const unsigned char*& p, const unsigned char* end) {
  const unsigned char* start = p;
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  if (*p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (digit()) {
    while (digit()) ++p;
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const unsigned char* digits = p;
    while (digit()) ++p;
    if (p == digits || p - digits > 2) return false;
  }
  return p - start <= 24;
}

}  // namespace detail

// Whether the text is one sound array or object (with blanks around it),
// told to the visitor as it goes; false when it is not, when it is a form
// left to the exact reader, or when the visitor gave up.
template <class Visitor>
bool scan(std::string_view text, Visitor& v) {
  using namespace detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::bitset<kMaxDepth> objects;  // whether each open level is an object
  std::size_t depth = 0;
  auto skip = [&] {
    while (p < end && space(*p)) ++p;
  };
  skip();
  if (p == end || (*p != '[' && *p != '{')) return false;

  enum class Next { value, key, after };
  Next next = Next::value;
  for (;;) {
    if (next == Next::value) {
      skip();
      if (p == end) return false;
      const unsigned char c = *p;
      if (c == '[' || c == '{') {
        const bool object = c == '{';
        if (depth == kMaxDepth || !v.open(object)) return false;
        objects[depth++] = object;
        ++p;
        skip();
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          if (!v.close(object)) return false;
          next = Next::after;
        } else {
          next = object ? Next::key : Next::value;
        }
        continue;
      }
      if (c == '"') {
        const unsigned char* start = ++p;
        std::size_t bytes = 0;
        bool escaped = false;
        if (!detail::string(p, end, bytes, escaped)) return false;
        const std::string_view raw(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - 1 - start));
        if (!v.string(raw, bytes, escaped)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end - p) < word.size() ||
            std::string_view(reinterpret_cast<const char*>(p), word.size()) != word)
          return false;
        p += word.size();
        if (!v.literal(static_cast<char>(c))) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const unsigned char* start = p;
        if (!detail::number(p, end)) return false;
        if (!v.number(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start))))
          return false;
      } else {
        return false;
      }
      next = Next::after;
    } else if (next == Next::key) {
      skip();
      if (p == end || *p != '"') return false;
      const unsigned char* start = ++p;
      std::size_t bytes = 0;
      bool escaped = false;
      if (!detail::string(p, end, bytes, escaped) || escaped) return false;
      if (!v.key(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - 1 - start))))
        return false;
      skip();
      if (p == end || *p != ':') return false;
      ++p;
      next = Next::value;
    } else {
      skip();
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool object = objects[depth - 1];
      if (*p == ',') {
        ++p;
        next = object ? Next::key : Next::value;
      } else if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
        if (!v.close(object)) return false;
      } else {
        return false;
      }
    }
  }
}

}  // namespace corvantis::json_scan
