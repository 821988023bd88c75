#pragma once
#include <sys/stat.h>

#include <ctime>
#include <optional>
#ifdef __linux__
#include <sched.h>
#endif

// Where the systems the server builds on (Linux, macOS) differ in what core
// itself needs. Every other difference lives in src/platform/; this is the
// one header below it that tells the systems apart.
namespace corvantis::os {

// When a file's contents last changed, from its stat record.
inline timespec modified(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// How many processors this process may run on (taskset, a container's
// cpuset); nothing where the system does not say.
inline std::optional<unsigned> affinity_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::nullopt;
}

}  // namespace corvantis::os
