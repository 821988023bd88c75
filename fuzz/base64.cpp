// Base64 in both alphabets, and the passkey layer's lenient URL-safe reader.
#include "core/base64.hpp"

#include "coordination/passkeys.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // What is encoded decodes to the same bytes, in both alphabets.
  if (base64::decode(base64::encode(text)) != std::optional<std::string>(text)) __builtin_trap();
  if (base64::decode_url(base64::encode_url(text)) != std::optional<std::string>(text)) __builtin_trap();
  if (auto d = base64::decode(text)) (void)base64::encode(*d);
  if (auto d = base64::decode_url(text)) {
    // The passkey reader accepts whatever the strict URL-safe one does, alike.
    auto p = passkeys::decode(text);
    if (!p || *p != *d) __builtin_trap();
  }
  (void)passkeys::decode(text);
  return 0;
}
