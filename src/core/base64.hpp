#pragma once
#include <optional>
#include <string>
#include <string_view>

// Base64 in the standard alphabet (with "=" padding) and the URL-safe one
// (without padding).
namespace corvantis::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);

// Strict: only the alphabet's own characters, correct padding (standard) or
// none at all (URL-safe); otherwise nullopt.
std::optional<std::string> decode(std::string_view text);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace corvantis::base64
