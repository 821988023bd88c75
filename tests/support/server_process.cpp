#include "support/server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

extern char** environ;

namespace corvantis::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> make_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  // CORVANTIS_TEST_BARE_ENV: the server starts as a service manager would
  // start it (`env -i` with a PATH): no locale, no terminal, nothing else of
  // the test's own environment but the sanitizers' settings.
  const char* bare = std::getenv("CORVANTIS_TEST_BARE_ENV");
  const bool keep_all = !bare || std::string_view(bare).empty() || std::string_view(bare) == "0";
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    auto name = kv.substr(0, eq);
    if (keep_all || name == "PATH" || name.ends_with("SAN_OPTIONS")) all[name] = kv.substr(eq + 1);
  }
  // Requests to outside hosts (a default workspace's Cyrus, say) fail at once
  // at a closed loopback port instead of reaching the internet; stand-ins on
  // loopback are reached directly.
  for (const char* k : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) all[k] = "http://127.0.0.1:9";
  for (const char* k : {"no_proxy", "NO_PROXY"}) all[k] = "127.0.0.1,localhost,::1";
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvt-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Binds a loopback socket to `port` (0: any) and lets it go; the port it
// got, or 0 when the port is in use or held.
unsigned short bound_port(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// The lowest port the kernel hands out for bind(0) and for outgoing
// connections (Linux; elsewhere the usual default).
unsigned short ephemeral_low() {
  unsigned low = 49152;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0 && lo < 65536) low = lo;
    std::fclose(f);
  }
  return static_cast<unsigned short>(low);
}

}  // namespace

// Drawn below the ephemeral range: a port the kernel gave to bind(0) is
// handed out again to the next outgoing connection of any of the hundreds
// of tests running beside this one, and a server started on it a moment
// later finds it taken. Below that range only another test's draw can
// collide, which the server's start retries.
unsigned short free_port() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const unsigned low = ephemeral_low();
  if (low > 11024) {
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    for (int i = 0; i < 200; ++i) {
      const auto port = static_cast<unsigned short>(pick(rng));
      if (bound_port(port) == port) return port;
    }
  }
  return bound_port(0);
}

SilentListener::SilentListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options opts) {
  home_ = opts.home.empty() ? tmp_.path() / "home" : opts.home;
  std::filesystem::create_directories(home_);
  // The port is ours to draw unless the test named one; a draw another test
  // took first is drawn again.
  const bool own_port = !opts.env.contains("CORVANTIS_PORT");
  for (int attempt = 0;; ++attempt) {
    start(opts);
    if (!opts.wait_for_line || !line_.empty()) return;
    if (!own_port || attempt == 4 || err_.find("Address already in use") == std::string::npos) break;
    out_.clear();
    err_.clear();
  }
  ADD_FAILURE() << "server did not start; stderr: " << err_;
}

void ServerProcess::start(const Options& opts) {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
  status_ = -1;
  port_ = free_port();
  // The team task would start agents of a team in a test's settings in the
  // default terminal; only tests that ask for it get its passes.
  // Likewise the WhatsApp ticker would keep an orchestrator session running
  // in every test; only tests that ask for it get one.
  std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                            {"CORVANTIS_PORT", std::to_string(port_)},
                                            {"CORVANTIS_TEAM_FIRST_MS", "3600000"},
                                            {"CORVANTIS_WA_KEEP_ORCHESTRATOR", "0"}};
  for (const auto& [k, v] : opts.env) env[k] = v;
  // The private tmux server the executable opens its terminal tabs on.
  auto socket = env.find("CORVANTIS_TMUX_SOCKET");
  tmux_socket_ =
      socket != env.end() && !socket->second.empty() ? socket->second : (home_ / ".corvantis" / "tmux.sock").string();
  if (auto it = env.find("CORVANTIS_PORT"); it != env.end()) {
    try {
      port_ = static_cast<unsigned short>(std::stoul(it->second));
    } catch (...) {
      port_ = 0;
    }
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv = {opts.program.empty() ? std::string(CORVANTIS_BIN) : opts.program.string()};
  for (const auto& a : opts.args) argv.push_back(a);
  child_ = Child(argv, make_env(env), {devnull, out[1], err[1]});
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (!opts.wait_for_line) return;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    drain(out_fd_, out_, 50);
    drain(err_fd_, err_, 0);
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      line_ = out_.substr(0, nl);
      return;
    }
    if (wait_exit(0) != -1) return;
  }
}

ServerProcess::~ServerProcess() {
  kill();
  // Sessions it started in its tmux server end with it.
  if (std::filesystem::exists(tmux_socket_)) run({"tmux", "-S", tmux_socket_, "kill-server"});
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ServerProcess::drain(int fd, std::string& into, int timeout_ms) {
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[65536];
  auto n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
}

int ServerProcess::wait_exit(int timeout_ms) {
  if (!child_.running()) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto st = child_.poll()) {
      status_ = *st;
      drain(out_fd_, out_, 0);
      drain(err_fd_, err_, 0);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    drain(err_fd_, err_, 10);
  }
}

std::string ServerProcess::out() {
  drain(out_fd_, out_, 0);
  return out_;
}

std::string ServerProcess::err() {
  for (int i = 0; i < 4; ++i) drain(err_fd_, err_, 5);
  return err_;
}

void ServerProcess::kill() {
  if (!child_.running()) return;
  ::kill(-child_.pid(), SIGKILL);
  ::kill(child_.pid(), SIGKILL);
  wait_exit(10000);
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input, int timeout_ms) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  Child child(argv, make_env(env), {in[0], out[1], err[1]});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  RunResult r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(-child.pid(), SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  r.status = child.wait();
  writer.join();
  return r;
}

}  // namespace corvantis::testing_support
