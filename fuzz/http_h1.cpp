// HTTP/1.1 requests as bytes through the connection driver and the router.
#include "wire.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::exchange(fuzz::Wire::h1, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
