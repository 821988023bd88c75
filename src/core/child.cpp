#include "core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "core/fd.hpp"

extern char** environ;

namespace corvantis::child {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> make_env(const Spec& spec) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) all.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : spec.env) {
    if (v)
      all[k] = *v;
    else
      all.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The program as found on the child's PATH (the caller's PATH changes count).
std::string resolve(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find(':', i);
    auto dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (dir.empty()) dir = ".";
    auto cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return prog;
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

std::expected<pid_t, std::string> spawn(const Spec& spec, int in_fd, int out_fd, int err_fd) {
  if (spec.argv.empty()) return std::unexpected("no program given");
  auto env = make_env(spec);
  auto prog = resolve(spec.argv[0], env);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child starts with default dispositions (our SIGPIPE is ignored).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

int decode(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// A descriptor that turns readable when the child ends, so that the wait for
// its output also sees its end. Empty where the system has none; the wait
// then looks at the child now and then.
files::Fd end_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  return files::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return files::Fd();
#endif
}

// How often the wait looks at the child when it has no descriptor to watch.
constexpr int kLookEveryMs = 50;

// What the pipe holds at this moment, read without waiting for more: a
// process the child left behind may keep the pipe open and write on.
void take_what_is_there(int fd, std::string& into) {
  if (fd < 0) return;
  int left = 0;
  if (::ioctl(fd, FIONREAD, &left) != 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (left > 0) {
    auto got = ::read(fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(left)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    into.append(buf, static_cast<std::size_t>(got));
    left -= static_cast<int>(got);
  }
}

}  // namespace

std::expected<Result, std::string> run(const Spec& spec) {
  Pipe in, out, err;
  const files::Fd null_file(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_file) return std::unexpected(std::string(std::strerror(errno)));
  const int null_fd = null_file.get();
  if (spec.input && !in.open()) return std::unexpected(std::string(std::strerror(errno)));
  if (spec.capture && (!out.open() || !err.open())) return std::unexpected(std::string(std::strerror(errno)));

  auto pid = spawn(spec, spec.input ? in.fd[0] : null_fd, spec.capture ? out.fd[1] : null_fd,
                   spec.capture ? err.fd[1] : null_fd);
  if (!pid) return std::unexpected(pid.error());
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  Result r;
  const std::string input = spec.input.value_or("");
  std::size_t written = 0;
  if (spec.input) {
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    if (input.empty()) in.close_end(1);
  }
  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;
  auto kill_group = [&] {
    if (spec.new_group) ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
  };

  // The child may end while something it started holds its output open (a
  // server it put in the background): its end, not the pipes' close, is
  // when the command is done.
  const files::Fd ended = end_watch(*pid);
  bool reaped = false;
  auto reap_if_ended = [&] {
    int st = 0;
    pid_t w = -1;
    do {
      w = ::waitpid(*pid, &st, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == *pid) r.status = decode(st);
    reaped = w == *pid || w < 0;
    return reaped;
  };

  for (;;) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_end = -1;
    if (out.fd[0] >= 0) {
      idx_out = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      idx_err = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      idx_in = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    if (n == 0) break;
    if (ended) {
      idx_end = n;
      fds[n++] = {ended.get(), POLLIN, 0};
    }
    int wait_ms = ended ? -1 : kLookEveryMs;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        kill_group();
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms < 0 ? 1000 : wait_ms));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    const bool look = ended ? idx_end >= 0 && pr > 0 && (fds[idx_end].revents & (POLLIN | POLLHUP | POLLERR)) : pr >= 0;
    if (look && reap_if_ended()) {
      take_what_is_there(out.fd[0], r.out);
      take_what_is_there(err.fd[0], r.err);
      break;
    }
    if (pr <= 0) continue;
    auto drain = [&](int idx, Pipe& p, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      auto got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        p.close_end(0);
    };
    drain(idx_out, out, r.out);
    drain(idx_err, err, r.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      auto w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.close_end(1);
      if (written >= input.size()) in.close_end(1);
    }
  }
  in.close_end(1);

  // Output is closed (or the limit passed): wait for the child itself, still
  // within the limit.
  while (!reaped) {
    int st = 0;
    pid_t w = ::waitpid(*pid, &st, limited && !r.timed_out ? WNOHANG : 0);
    if (w == *pid) {
      r.status = decode(st);
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (Clock::now() >= deadline) {
        r.timed_out = true;
        kill_group();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (r.timed_out && spec.new_group) ::kill(-*pid, SIGKILL);  // whatever the group left behind
  return r;
}

runtime::task<std::expected<Result, std::string>> exec(Spec spec) {
  // `spec` stays in this frame, which outlives the wait. A lambda owning
  // it, handed to the coroutine as a temporary, freed its strings while they
  // were still in use (g++ 12).
  co_return co_await runtime::blocking([&spec] { return run(spec); });
}

std::expected<Piped, std::string> start_piped(const Spec& spec) {
  Pipe in, out;
  if (!in.open() || !out.open()) return std::unexpected(std::string(std::strerror(errno)));
  // Standard error stays the caller's own, so the child's diagnostics land
  // where ours do.
  auto pid = spawn(spec, in.fd[0], out.fd[1], STDERR_FILENO);
  if (!pid) return std::unexpected(pid.error());
  // Our ends stay close-on-exec: a child started later never holds them, so
  // this child sees the end of its input as soon as we let go of it.
  Piped p{*pid, std::exchange(in.fd[1], -1), std::exchange(out.fd[0], -1)};
  return p;
}

}  // namespace corvantis::child
