#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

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

// A stretch of a file on its own pages in the page cache, mapped privately:
// bytes a scan has just read through are handed on without being read
// again into fresh memory (which a virtual machine makes dear: each page
// zeroed, then copied into). A page written is copied at that moment; the
// file is never changed. If the file is cut short while it is mapped, the
// pages it lost read as zero rather than ending the process.
class FileView {
 public:
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  ~FileView();

  // The file's bytes [from, from + size) followed by at least `room` more
  // (the file's next bytes, then zeros past its end). None when the file
  // no longer holds them all, or cannot be mapped.
  static std::optional<FileView> map(int fd, std::uint64_t from, std::size_t size, std::size_t room);

  char* data() const { return data_; }
  // The bytes from data() on that may be read: size and room.
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  char* base_ = nullptr;  // page-aligned start of the mapping
  std::size_t length_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;  // in the table of stretches whose lost pages read as zero
};

}  // namespace corvantis::pages
