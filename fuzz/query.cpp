// Query strings as the router reads them.
#include "core/http/router.hpp"
#include "core/util.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any bytes make a map, and every key and value in it is UTF-8 text.
  for (const auto& [key, value] : http::parse_query(text))
    if (!util::valid_utf8(key) || !util::valid_utf8(value)) __builtin_trap();
  return 0;
}
