/*
 * Turns a whole-second instant into UTC text: zero gives 1970-01-01T00:00:00Z.
 */
#include "core/described.hpp"

#include <date/date.h>

namespace corvantis::described {

std::string utc_text(std::chrono::sys_seconds t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

}  // namespace corvantis::described
