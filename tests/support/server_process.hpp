#pragma once
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace corvantis::testing_support {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A free loopback port (bound and released; good enough for tests).
unsigned short free_port();

// A loopback port that is held: connections are queued and never accepted
// or answered (a taken port, a service that hangs).
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The real executable, started with a temporary HOME and a port of its own.
class ServerProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // extra or overriding variables
    std::vector<std::string> args;           // after the program name
    bool wait_for_line = true;               // wait for the start-up line
    std::filesystem::path home;              // empty: a fresh temporary HOME
    std::filesystem::path program;           // empty: the built executable
  };

  ServerProcess();
  explicit ServerProcess(Options opts);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& home() const { return home_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& startup_line() const { return line_; }

  // Waits for the process to end (up to timeout_ms); its exit status, or -1.
  int wait_exit(int timeout_ms);
  // Everything it wrote to standard output / standard error so far.
  std::string out();
  std::string err();
  void kill();

 private:
  // Starts the executable once on a drawn port and waits for its start-up
  // line, its end or 30 s.
  void start(const Options& opts);
  void drain(int fd, std::string& into, int timeout_ms);
  TempDir tmp_;
  std::filesystem::path home_;
  std::string tmux_socket_;
  unsigned short port_ = 0;
  Child child_;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_, line_;
  int status_ = -1;
};

// Runs a program to its end with the given environment additions; gives
// its exit status and standard output. For curl and the like.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& input = {}, int timeout_ms = 30000);

}  // namespace corvantis::testing_support
