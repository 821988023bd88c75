#pragma once
// Allocation failure on demand, for tests of what a process does when its
// memory runs out without making it use GBs: while an AllocLimit lives,
// every allocation of operator new of `bytes` or more throws bad_alloc, as
// one does when the address space is used up. Only a test program that
// links unit/alloc_limit.cpp (its operator new) has it.
#include <cstddef>

namespace corvantis::testing_support {

class AllocLimit {
 public:
  explicit AllocLimit(std::size_t bytes);
  ~AllocLimit();
  AllocLimit(const AllocLimit&) = delete;
  AllocLimit& operator=(const AllocLimit&) = delete;
};

}  // namespace corvantis::testing_support
