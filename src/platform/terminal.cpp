/*
 * Turns a process id into an action on the terminal tab it runs in. Each pid-based action first
 * asks `ps` for the terminal device, then hands that path to the one layer chosen for the
 * platform. Child processes that block run through runtime::blocking, and text errors become
 * failed errors on the way out.
 */
#include "platform/terminal.hpp"

#include <chrono>
#include <thread>

#include "core/child.hpp"
#include "core/util.hpp"

namespace corvantis::terminal {
namespace {

bool signal(std::int64_t pid, const char* sig) {
  child::Spec s;
  s.argv = {"kill", sig, std::to_string(pid)};
  s.capture = false;
  auto r = child::run(s);
  return r && r->status == 0;
}

}  // namespace

Layer& layer() {
#ifdef __APPLE__
  static auto chosen = mac_layer();
#else
  static auto chosen = tmux_layer();
#endif
  return *chosen;
}

std::expected<std::string, std::string> session_tty(std::int64_t pid) {
  child::Spec s;
  s.argv = {"ps", "-p", std::to_string(pid), "-o", "tty="};
  auto r = child::run(s);
  if (!r) return std::unexpected(r.error());
  auto name = std::string(util::trim(r->out));
  if (name.empty() || name == "?" || name == "??") return std::unexpected("session is not attached to a terminal");
  return "/dev/" + name;
}

bool terminate(std::int64_t pid) {
  if (!signal(pid, "-TERM")) return false;
  for (int i = 0; i < 20; ++i) {
    // Signal 0 delivers nothing and only tests that the pid can still be signalled. After 20
    // probes 100 ms apart the result is true even if the process lingers.
    if (!signal(pid, "-0")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

runtime::task<err::Result<Tab>> terminal_tab(std::int64_t pid, Action action) {
  co_return co_await terminal_tab(layer(), pid, std::move(action));
}

runtime::task<err::Result<Tab>> terminal_tab(Layer& tabs, std::int64_t pid, Action action) {
  // Looked up before any close, since `ps` can no longer name the terminal once the process has
  // ended.
  auto tty = co_await runtime::blocking([pid] { return session_tty(pid); });
  if (!tty) co_return err::failed(std::move(tty.error()));
  if (action.kind == Action::Kind::close) {
    if (!co_await runtime::blocking([pid] { return terminate(pid); })) co_return Tab::not_found;
    // The process is gone or going; a tab that will not close is no failure.
    co_await tabs.close(*tty);
    co_return Tab::closed;
  }
  // A pick looks before it focuses anything: a refused one leaves the
  // operator's view as it was.
  if (action.kind == Action::Kind::pick) co_return co_await tabs.pick(*tty, action.downs, std::move(action.check));
  auto focused = co_await tabs.focus(*tty);
  if (!focused) co_return err::failed(std::move(focused.error()));
  co_return *focused;
}

runtime::task<err::Result<std::optional<Screen>>> look(std::int64_t pid) {
  auto tty = co_await runtime::blocking([pid] { return session_tty(pid); });
  if (!tty) co_return err::failed(std::move(tty.error()));
  auto seen = co_await layer().look(*tty);
  if (!seen) co_return err::failed(std::move(seen.error()));
  co_return std::move(*seen);
}

runtime::task<err::Result<std::optional<int>>> open_terminal_tab(std::string script_path) {
  auto& tabs = layer();
  auto opened = co_await tabs.open_tab(std::move(script_path));
  if (!opened) co_return err::failed(std::move(opened.error()));
  // The layer is a parameter, not a capture: the coroutine outlives this temporary lambda, and its
  // frame keeps parameters only.
  runtime::spawn(
      [](Layer& l) -> runtime::task<void> {
        co_await runtime::sleep(std::chrono::milliseconds(600));
        co_await l.reactivate();
      }(tabs),
      "terminal");
  co_return *opened;
}

}  // namespace corvantis::terminal
