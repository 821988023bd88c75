/*
 * Recognises GitHub remotes and acceptable branch names by looking at the text alone. The branch
 * check and the white-space test share one small UTF-8 decoder, while remotes end in the same
 * repository rule as the rest of the module.
 */
#include "services/gitstate_names.hpp"

#include <algorithm>
#include <array>

#include "services/gitstate.hpp"

namespace corvantis::gitstate {
namespace {

constexpr std::string_view kHost = "github.com";

// The code point at s[i] (valid UTF-8 assumed; a stray byte stands alone).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and each following byte adds six bits: E2 80 AF becomes
  // 0x202F, a white space.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (c >= 0x80 && c < 0xC0) len = 1;
  // A sequence cut off by the end counts as one byte, so no read passes the end.
  if (i + len > s.size()) return {c, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> parse_remote(std::string_view url) {
  if (url.size() < 15) return std::nullopt;
  const std::string host(kHost);
  const std::array<std::string, 4> prefixes = {"git@" + host + ":", "ssh://git@" + host + "/", "https://" + host + "/",
                                               "http://" + host + "/"};
  bool found = false;
  for (const auto& p : prefixes)
    if (url.starts_with(p)) {
      url.remove_prefix(p.size());
      found = true;
      break;
    }
  if (!found) return std::nullopt;
  while (url.ends_with('/')) url.remove_suffix(1);
  // Trailing slashes went first, so "owner/name.git/" also loses its ".git".
  if (url.ends_with(".git")) url.remove_suffix(4);
  if (!valid_repo(url)) return std::nullopt;
  return std::string(url);
}

std::size_t space_len(std::string_view text) {
  if (text.empty()) return 0;
  auto [cp, len] = decode(text, 0);
  return white(cp) ? len : 0;
}

bool valid_branch(std::string_view name) {
  // A leading "-" would read as an option on a command line.
  if (name.empty() || name.front() == '-' || name.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = decode(name, i);
    i += len;
    if (white(cp) || cp <= 31 || (cp >= 127 && cp <= 159)) return false;
    // Git itself forbids these characters in ref names.
    if (cp == '~' || cp == '^' || cp == ':' || cp == '?' || cp == '*' || cp == '[' || cp == '\\') return false;
  }
  return true;
}

}  // namespace corvantis::gitstate
