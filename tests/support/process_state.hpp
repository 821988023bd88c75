#pragma once
#include "app/process.hpp"

namespace corvantis::testing_support {

// The process's state as main builds it, made and bound on first use and
// kept to the end (a test's own state, bound for one test, is replaced by
// this one again afterwards).
inline app::Process& process_state() {
  static app::Process& process = app::start_process();
  return process;
}

}  // namespace corvantis::testing_support
