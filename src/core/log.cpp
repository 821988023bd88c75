#include "core/log.hpp"

#include <cstdio>
#include <string>

namespace corvantis::logs {

void line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  // One write, so that lines of threads logging at once never interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvantis::logs
