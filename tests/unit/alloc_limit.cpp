// The unit tests' operator new, which fails large allocations while an
// AllocLimit lives (support/alloc_limit.hpp). Every form of new and delete
// is replaced, so that the sanitizers see malloc and free paired alike.
#include "support/alloc_limit.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

// Shared by the whole process: while a limit is set, it applies to allocations on every thread.
// The largest size_t stands for no limit, since only a request of that very size would reach it.
std::atomic<std::size_t> fail_from{std::numeric_limits<std::size_t>::max()};

void* allocate(std::size_t size) {
  // The limit itself already fails: with a limit of 1000, a request for 999 bytes passes and one
  // for 1000 gets null.
  if (size >= fail_from.load(std::memory_order_relaxed)) return nullptr;
  // malloc(0) may return null, which allocate_or_throw would take for a failure, so an empty
  // request asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size, std::align_val_t align) {
  if (size >= fail_from.load(std::memory_order_relaxed)) return nullptr;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

// The arguments pick the plain or the aligned allocate. The throwing forms of new go through here;
// the nothrow forms call allocate directly and hand its null to the caller.
template <class... A>
void* allocate_or_throw(A... a) {
  if (void* p = allocate(a...)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace corvantis::testing_support {

AllocLimit::AllocLimit(std::size_t bytes) {
  fail_from = bytes;
}

AllocLimit::~AllocLimit() {
  // This restores no limit rather than an earlier value, so limits are not to be nested.
  fail_from = std::numeric_limits<std::size_t>::max();
}

}  // namespace corvantis::testing_support

void* operator new(std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}

// free takes back memory from both malloc and aligned_alloc, so each form of delete can ignore its
// size and alignment.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
