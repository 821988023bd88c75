/*
 * Copies well-formed sequences unchanged and puts U+FFFD for bad ones, choosing the allowed range
 * of the second byte by the lead byte.
 */
#include "core/utf8.hpp"

namespace corvantis::utf8 {

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto n = bytes.size();
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(bytes[k]) & 0xc0) == 0x80; };
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xe0 && c <= 0xef) {
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // After E0 a second byte below A0 would be an overlong form, after ED one above 9F a
      // surrogate. E0 80 80 gives three replacements, one for each byte.
      const bool ok1 = c == 0xe0 ? (c1 >= 0xa0 && c1 <= 0xbf) : c == 0xed ? (c1 >= 0x80 && c1 <= 0x9f) : cont(i + 1);
      if (ok1 && cont(i + 2))
        len = 3;
      else if (ok1)
        len = 0, i += 1;  // a cut sequence counts as one bad character
    } else if (c >= 0xf0 && c <= 0xf4) {
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // F0 needs at least 90 (no overlong forms), F4 at most 8F (nothing past U+10FFFF).
      const bool ok1 = c == 0xf0 ? (c1 >= 0x90 && c1 <= 0xbf) : c == 0xf4 ? (c1 >= 0x80 && c1 <= 0x8f) : cont(i + 1);
      if (ok1 && cont(i + 2) && cont(i + 3))
        len = 4;
      else if (ok1) {
        // For F0 9F 98 followed by "a", 2 is added here and 1 below, so three bytes give one
        // U+FFFD.
        len = 0, i += cont(i + 2) ? 2 : 1;
      }
    }
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace corvantis::utf8
