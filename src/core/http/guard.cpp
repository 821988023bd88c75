/*
 * Decides from the Host and Origin values alone whether a request is addressed to this machine,
 * whatever the port.
 */
#include "core/http/guard.hpp"

namespace corvantis::guard {
namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

bool is_local_host(std::string_view text) {
  // The port is cut at the last colon: localhost:8080 is compared as localhost.
  auto colon = text.rfind(':');
  auto host = colon == std::string_view::npos ? text : text.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost";
}

bool local_only(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  if (!host || !visible_ascii(*host) || !is_local_host(*host)) return false;
  if (!origin || !visible_ascii(*origin)) return true;
  auto sep = origin->find("://");
  // An origin with no scheme separator, such as the text null, is refused.
  if (sep == std::string_view::npos) return false;
  auto rest = origin->substr(sep + 3);
  auto next = rest.find("://");
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return is_local_host(rest);
}

}  // namespace corvantis::guard
