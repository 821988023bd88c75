/*
 * Converts bytes to and from base64 through OpenSSL's block coder. The URL-safe functions wrap the
 * standard form, swapping two characters and stripping or restoring padding. Both decoders check
 * characters first, then share one padded decoder, which encodes its result again to confirm the
 * input.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

namespace corvantis::base64 {
namespace {

bool std_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes padded standard base64 whose characters were already checked.
std::optional<std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so n is three per group: "TQ==" gives 3, less 2
  // for padding, leaving "M".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  // Non-canonical encodings (stray bits in the last character) are refused,
  // so that one byte string has exactly one text.
  if (encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  // Four characters per started group of three: 4 bytes give 8. The NUL that EVP_EncodeBlock
  // appends lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encode_url(std::string_view bytes) {
  auto s = encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::optional<std::string> decode(std::string_view text) {
  // At most two trailing '=' are set aside; a third stays in the body and fails the check.
  std::size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i)
    if (!std_char(text[i])) return std::nullopt;
  return decode_padded(text);
}

std::optional<std::string> decode_url(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '-')
      s += '+';
    else if (c == '_')
      s += '/';
    else if (c == '+' || c == '/' || c == '=' || !std_char(c))
      return std::nullopt;
    else
      s += c;
  }
  // One leftover character carries 6 bits, too few for a byte; two or three are padded to four.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s += '=';
  return decode_padded(s);
}

}  // namespace corvantis::base64
