#pragma once
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// Asks for huge pages for a large block of memory not touched yet (the
// value of a transcript line of many MB): one fault per 2 MB instead of one
// per page, which on a virtual machine is most of what filling it costs.
// Only advice; nothing where the system has no such pages.
inline void advise_huge(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kHuge = 2 * 1024 * 1024;
  if (n < 2 * kHuge) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = (at + page - 1) / page * page, end = (at + n) / page * page;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace corvantis::os
