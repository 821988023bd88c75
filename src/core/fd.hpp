#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <utility>

// An owned file descriptor, closed when its owner goes: every early return
// of a reader closes what it opened.
namespace corvantis::files {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` read-only, close-on-exec, with `flags` added; an empty Fd,
// with errno set, when it cannot.
inline Fd open_read(const char* path, int flags = 0) {
  return Fd(::open(path, O_RDONLY | O_CLOEXEC | flags));
}

}  // namespace corvantis::files
