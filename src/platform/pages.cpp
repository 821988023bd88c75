#include "platform/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/os.hpp"

namespace corvantis::pages {
namespace {

constexpr std::size_t kHuge = 2 * 1024 * 1024;
constexpr std::size_t kSmall = 64 * 1024;

// Small buffers in steps of a few pages; large ones in whole huge pages.
std::size_t rounded(std::size_t size) {
  const std::size_t step = size < kHuge ? kSmall : kHuge;
  return (size + step - 1) / step * step;
}

char* map(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Buffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Buffer::~Buffer() {
  release();
}

void Buffer::release() noexcept {
  if (mapped_)
    ::munmap(data_, size_);
  else
    std::free(data_);
}

void Buffer::grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
  const std::size_t bigger = rounded(std::max(size, 2 * size_));
  keep = std::min(keep, size_);
  if (bigger < kHuge) {
    // A small one comes from the allocator, whose pages are in place
    // already: scans read into it at once, on threads that come and go,
    // and a fresh mapping for each would cost them its first touches.
    auto* grown = static_cast<char*>(std::calloc(bigger, 1));
    if (grown == nullptr) throw std::bad_alloc();
    if (keep > 0) std::memcpy(grown, data_, keep);
    release();
    data_ = grown;
    size_ = bigger;
    mapped_ = false;
    return;
  }
#ifdef MREMAP_MAYMOVE
  if (mapped_) {
    // The kept pages move with the mapping: nothing is copied or touched.
    void* p = ::mremap(data_, size_, bigger, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    size_ = bigger;
    os::advise_huge(data_, size_);
    return;
  }
#endif
  char* grown = map(bigger);
  os::advise_huge(grown, bigger);
  if (keep > 0) std::memcpy(grown, data_, keep);
  release();
  data_ = grown;
  size_ = bigger;
  mapped_ = true;
}

}  // namespace corvantis::pages
