#include "platform/pages.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

namespace {

// The stretches mapped from files, for the SIGBUS handler: a page a file
// lost (cut short by another program) faults with SIGBUS, and the handler
// puts a zero page in its place, so the reader sees a line that does not
// parse. A slot's start is set last and cleared first, so the handler
// never sees a half-made one. Views beyond the table's size are not made.
constexpr int kSlots = 64;
struct Stretch {
  std::atomic<std::uintptr_t> begin{0}, end{0};
};
std::array<Stretch, kSlots> stretches;
struct sigaction previous_bus {};
const std::uintptr_t page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

void on_bus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const auto& s : stretches) {
    const auto begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= s.end.load(std::memory_order_relaxed)) continue;
    void* p = reinterpret_cast<void*>(at & ~(page_size - 1));
    if (::mmap(p, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;
    break;
  }
  // Not ours: as it would have gone without this handler.
  if (previous_bus.sa_flags & SA_SIGINFO) {
    previous_bus.sa_sigaction(sig, info, context);
  } else if (previous_bus.sa_handler == SIG_DFL) {
    ::signal(sig, SIG_DFL);  // the faulting access runs again and ends the process
  } else if (previous_bus.sa_handler != SIG_IGN) {
    previous_bus.sa_handler(sig);
  }
}

bool guard_installed() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous_bus) == 0;
  }();
  return installed;
}

int take_slot(std::uintptr_t begin, std::uintptr_t end) {
  static std::mutex mu;  // slots are taken and given back only under it
  std::lock_guard lock(mu);
  for (int i = 0; i < kSlots; ++i) {
    auto& s = stretches[static_cast<std::size_t>(i)];
    if (s.begin.load(std::memory_order_relaxed) != 0) continue;
    s.end.store(end, std::memory_order_relaxed);
    s.begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

FileView::FileView(FileView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    FileView gone(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

FileView::~FileView() {
  release();
}

void FileView::release() noexcept {
  if (slot_ >= 0) stretches[static_cast<std::size_t>(slot_)].begin.store(0, std::memory_order_release);
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
  slot_ = -1;
}

std::optional<FileView> FileView::map(int fd, std::uint64_t from, std::size_t size, std::size_t room) {
  if (!guard_installed()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (from > file_size || file_size - from < size) return std::nullopt;
  const std::uint64_t page = page_size;
  const std::uint64_t start = from / page * page;
  const auto lead = static_cast<std::size_t>(from - start);
  const auto round = [&](std::uint64_t n) { return (n + page - 1) / page * page; };
  const auto length = static_cast<std::size_t>(round(lead + size + room));
  // Pages wholly past the file's end would fault: those are anonymous.
  const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(length, round(file_size - start)));
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  FileView view;
  view.base_ = static_cast<char*>(base);
  view.length_ = length;
  if (from_file > 0 && ::mmap(base, from_file, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                              static_cast<off_t>(start)) == MAP_FAILED)
    return std::nullopt;
  view.slot_ = take_slot(reinterpret_cast<std::uintptr_t>(base), reinterpret_cast<std::uintptr_t>(base) + from_file);
  if (view.slot_ < 0) return std::nullopt;
  view.data_ = view.base_ + lead;
  view.size_ = length - lead;
  return view;
}

}  // namespace corvantis::pages
