/*
 * Turns the kernel's queued folder events into lists of files to read again or forget, or into a
 * request to walk everything. add() ties each watch descriptor to its folder's path in dirs_, and
 * read() joins that path to the name in an event. Where inotify is missing, open() gives null.
 */
#include "platform/folder_watch.hpp"

#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>

namespace corvantis::folder_watch {

Watch::Watch(int fd, bool (*wanted)(std::string_view)) : fd_(fd), wanted_(wanted) {}

Watch::~Watch() {
  ::close(fd_);
}

#ifdef __linux__

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

std::unique_ptr<Watch> Watch::open(bool (*wanted)(std::string_view)) {
  // Non-blocking, so that read() can drain the queue and stop at EAGAIN instead of waiting.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Watch>(new Watch(fd, wanted));
}

bool Watch::add(const std::string& dir, bool root) {
  constexpr auto mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                        IN_MOVE_SELF | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), root ? mask : mask | IN_DONT_FOLLOW);
  // Below a root, a vanished folder (ENOENT) or a link (ENOTDIR, from the two flags together)
  // leaves nothing to watch and counts as success.
  if (wd < 0) return !root && (errno == ENOENT || errno == ENOTDIR);
  std::lock_guard g(lock_);
  dirs_[wd] = dir;
  return true;
}

Watch::News Watch::read() {
  News news;
  alignas(inotify_event) char buf[65'536];
  for (;;) {
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      news.walk = true;
      break;
    }
    for (const char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // Records vary in length; stepping first lets every `continue` below move on.
      p += sizeof(inotify_event) + e->len;
      if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        news.walk = true;
        continue;
      }
      if (e->len == 0) continue;
      if (e->mask & IN_ISDIR) {
        // A folder came, went or moved: its files are known only by walking.
        if (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) news.walk = true;
        continue;
      }
      const std::string_view name(e->name);
      if (!wanted_(name)) continue;
      const auto dir = dirs_.find(e->wd);
      if (dir == dirs_.end()) {
        news.walk = true;
        continue;
      }
      auto path = join(dir->second, name);
      // A rename of a.tmp onto a.json, both wanted, forgets both paths and lists only a.json as
      // fresh; a plain write is only fresh.
      if (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) news.forget.push_back(path);
      if (!(e->mask & (IN_DELETE | IN_MOVED_FROM))) news.fresh.push_back(std::move(path));
    }
  }
  return news;
}

#else

// No change reports here: every scan walks the folders.
std::unique_ptr<Watch> Watch::open(bool (*)(std::string_view)) {
  return nullptr;
}

bool Watch::add(const std::string&, bool) {
  return false;
}

Watch::News Watch::read() {
  // The same answer as after lost reports: walk, with no files named.
  return {true, {}, {}};
}

#endif

}  // namespace corvantis::folder_watch
