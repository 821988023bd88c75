#pragma once
#include <cstddef>

// A scratch buffer that may grow to lines of many MB (a pasted image in a
// transcript). First touches of fresh memory are what such a buffer costs
// on a virtual machine (one fault per 4 KiB page): a small one comes from
// the allocator, whose pages are mostly in place; a large one straight from
// the system, with huge pages where the system offers them for a mapping,
// growing in place where the system can move pages instead of copying them.
// Its bytes start out zero and are handed back when it goes.
namespace corvantis::pages {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Makes the buffer at least `size` bytes (rounded up, at least doubling),
  // keeping its first `keep` bytes where they are. Throws bad_alloc.
  void grow(std::size_t size, std::size_t keep);

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // else the allocator's
};

}  // namespace corvantis::pages
