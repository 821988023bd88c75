/*
 * Starts a program with fork and exec as the leader of its own process group and collects its end.
 * A positive pid_ means a child not yet reaped; wait and poll set it back to -1 on reaping, so a
 * pid the system may reuse is not signalled later. Moves hand that duty over.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace corvantis::testing_support {

// A child killed by SIGKILL (9) gives 137; a state that is neither exit nor signal gives -1.
int exit_status(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

Child::Child(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env, ChildIo io) {
  if (argv.empty()) throw std::invalid_argument("no program given");
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  if (env) {
    for (const auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
  }
  // An empty list gives an empty environment, unlike no list. The program is still looked up on
  // the test's own PATH.
  char** envp = env ? e.data() : environ;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (io.in >= 0) ::dup2(io.in, 0);
    if (io.out >= 0) ::dup2(io.out, 1);
    if (io.err >= 0) ::dup2(io.err, 2);
    ::execvpe(a[0], a.data(), envp);
    ::_exit(127);
  }
  // Also from this side, so that a kill of the group right after the fork
  // cannot miss it.
  ::setpgid(pid_, pid_);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child must go first, or its pid would be lost and it would stay unreaped.
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return exit_status(st);
}

std::optional<int> Child::poll() {
  if (pid_ <= 0) return -1;
  int st = 0;
  // With WNOHANG, 0 means still running.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return exit_status(st);
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace corvantis::testing_support
