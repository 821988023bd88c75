#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

// Child processes: an argument vector (never a shell string), environment
// changes, a working folder, standard input bytes or the null device,
// captured output, and a time limit that kills the child's process group.
namespace corvantis::child {

struct Spec {
  std::vector<std::string> argv;                          // argv[0] is looked up on PATH
  std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (nullopt)
  std::filesystem::path cwd;                              // empty: inherit
  std::optional<std::string> input;                       // nullopt: the null device
  std::chrono::milliseconds timeout{0};                   // 0: no limit
  bool capture = true;                                    // false: output to the null device
  bool new_group = true;                                  // own process group (killed whole on time-out)
};

struct Result {
  int status = -1;         // exit status; 128 + signal when killed by one
  bool timed_out = false;  // the time limit passed and the group was killed
  std::string out;
  std::string err;
  bool ok() const { return status == 0 && !timed_out; }
};

// Runs to the end on the calling thread: until the child has ended and
// given what it wrote (output that a process it left behind still holds
// open is not waited for). An error only when the program could not be
// started (its text is the operating system's).
std::expected<Result, std::string> run(const Spec& spec);

// The same on the blocking pool.
runtime::task<std::expected<Result, std::string>> exec(Spec spec);

// A child that runs on beside us, its standard input and output piped to
// us (both our ends close-on-exec, non-inherited), its standard error ours.
// The caller reaps it.
struct Piped {
  int pid = -1;
  int in = -1;   // we write its standard input here
  int out = -1;  // we read its standard output here
};
std::expected<Piped, std::string> start_piped(const Spec& spec);

}  // namespace corvantis::child
