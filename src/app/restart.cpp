#include "app/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/setup.hpp"
#include "core/child.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::restart {
namespace {

std::atomic<bool>& restarting() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}

// Every descriptor above the standard three closes with the old image, so
// that the new one can bind the port again and inherits nothing by chance
// (a library may open one without close-on-exec).
void close_on_exec_all() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

runtime::task<void> replace(std::string exe) {
  co_await runtime::sleep(std::chrono::milliseconds(util::env_ms("CORVANTIS_RESTART_DELAY_MS", 300)));
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : args()) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_all();
  ::execv(exe.c_str(), argv.data());
  const int err = errno;
  logs::line("restart: exec failed: {}", std::strerror(err));
  restarting() = false;
}

}  // namespace

void remember_args(int argc, char** argv) {
  args().assign(argv + std::min(argc, 1), argv + argc);
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  util::each_line(text, [&](std::string_view l) { lines.push_back(l); });
  const auto from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (auto i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string build_program() {
  if (auto b = util::env("CORVANTIS_BUILD"); b && !b->empty()) return *b;
  return (util::source_dir() / "scripts" / "build").string();
}

runtime::task<http::Reply> post_restart(http::Request&) {
  if (restarting().exchange(true)) co_return http::Reply::text(409, "already restarting");
  // Every way out but the hand-over to the replacement frees the flag, also
  // when the request goes away in the middle of the build.
  struct Free {
    bool handed_over = false;
    ~Free() {
      if (!handed_over) restarting() = false;
    }
  } free_flag;
  child::Spec spec;
  spec.argv = {build_program(), "build", "--release"};
  spec.cwd = util::source_dir();
  spec.input = "";
  // A build past its limit is killed with its whole process group, so two
  // builds never run in one tree.
  spec.timeout = std::chrono::milliseconds(util::env_ms("CORVANTIS_BUILD_MS", 600000));
  auto r = co_await child::exec(std::move(spec));
  if (!r) co_return http::err500(r.error());
  if (r->timed_out) co_return http::err500("build timed out after 10 minutes");
  if (r->status != 0) co_return http::err500(last_lines(proc::lossy_utf8(r->err), 12));
  // Answer success only when there is something to run: a failed exec after
  // {"ok":true} would be a failure reported as success.
  auto exe = setup::self_exe();
  if (!exe) co_return http::err500("can't find the running executable: " + exe.error());
  std::error_code ec;
  int err = 0;
  if (!std::filesystem::is_regular_file(*exe, ec))
    err = ec ? ec.value() : ENOENT;
  else if (::access(exe->c_str(), X_OK) != 0)
    err = errno;
  if (err) co_return http::err500(fmt::format("can't run the new build {}: {}", *exe, std::strerror(err)));
  free_flag.handed_over = true;
  runtime::spawn(replace(std::move(*exe)), "restart");
  co_return http::ok();
}

}  // namespace corvantis::restart
