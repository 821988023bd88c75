// The MCP line loop: each input line as the server on standard input reads
// it. Tool calls go to a port where nothing listens, so they fail at once.
#include "agents/mcp_stdio.hpp"
#include "fuzz.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = "http://127.0.0.1:1";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    (void)mcp::answer(base, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
