#pragma once
#include <cstddef>

// A large scratch buffer straight from the system, for lines of many MB (a
// pasted image in a transcript). First touches of fresh memory are what such
// a buffer costs on a virtual machine (one fault per 4 KiB page): where the
// system offers huge pages for a mapping, it asks for them, and it grows in
// place where the system can move pages instead of copying them. Its bytes
// start out zero and are handed back to the system when it goes.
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
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvantis::pages
