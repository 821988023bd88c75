// Query strings as the router reads them.
#include "core/http/router.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto q = http::parse_query(text, &error);
  // A refusal always says why.
  if (!q && error.empty()) __builtin_trap();
  return 0;
}
