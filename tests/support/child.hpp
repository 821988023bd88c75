#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvantis::testing_support {

// Where a child's standard streams go: a descriptor of ours, or -1 to share
// the test's own.
struct ChildIo {
  int in = -1, out = -1, err = -1;
};

// A child process started from an argument vector (found on PATH), in a
// process group of its own so that everything it starts goes with it: the
// group is killed and the child reaped when its owner goes.
class Child {
 public:
  Child() = default;
  // `env` as NAME=value entries; none gives the test's own environment.
  // Throws when the process cannot be made.
  explicit Child(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = {},
                 ChildIo io = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait();
  // Its status once it has ended; nothing while it runs.
  std::optional<int> poll();
  // SIGKILL to the whole group, then reaped.
  void kill();

 private:
  pid_t pid_ = -1;
};

// The exit status of a wait status: the code, or 128 + the signal.
int exit_status(int wait_status);

}  // namespace corvantis::testing_support
