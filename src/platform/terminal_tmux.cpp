// The Linux layer: sessions the system starts run in windows of a private
// tmux server, on a socket of the system's own (attach with
// `tmux -S ~/.corvantis/tmux.sock attach` to watch them). Sessions the
// operator started in their own tmux are found there too, by their
// terminal device, so focus, answer and close reach them as well; new
// windows only ever open on the private server.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/child.hpp"
#include "core/util.hpp"
#include "platform/terminal.hpp"

extern char** environ;

namespace corvantis::terminal {
namespace {

constexpr const char* kSession = "corvantis";

struct Pane {
  std::string socket;     // the server that holds it
  std::string pane_id;    // "%3"
  std::string window_id;  // "@2"
  int window_panes = 1;
};

std::expected<child::Result, std::string> tmux_on(const std::string& socket, std::vector<std::string> args) {
  child::Spec s;
  s.argv = {"tmux", "-S", socket};
  s.argv.insert(s.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Never let a server running inside another tmux aim at that one.
  s.env = {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
  return child::run(s);
}

std::expected<child::Result, std::string> tmux(std::vector<std::string> args) {
  return tmux_on(tmux_socket(), std::move(args));
}

// The servers to look for a pane in: the private one first, then the
// operator's own (every socket in tmux's folder for this user, and the one
// this process runs inside, if any).
std::vector<std::string> servers() {
  std::vector<std::string> out{tmux_socket()};
  auto add = [&](std::string path) {
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (auto inside = util::env("TMUX"); inside && !inside->empty()) add(inside->substr(0, inside->find(',')));
  const auto tmpdir = util::env("TMUX_TMPDIR");
  const std::filesystem::path folder =
      std::filesystem::path(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp") / ("tmux-" + std::to_string(::getuid()));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_socket(ec)) add(it->path().string());
  return out;
}

std::string failure(const std::expected<child::Result, std::string>& r) {
  if (!r) return "tmux: " + r.error();
  auto text = std::string(util::trim(r->err));
  return text.empty() ? "tmux failed" : "tmux: " + text;
}

// The pane whose terminal device is tty, on whichever server holds it. No
// server means no pane.
std::optional<Pane> find(const std::string& tty) {
  for (const auto& socket : servers()) {
    // Spaces part the fields: none of them holds one, and tmux passes them
    // through in every locale (a tab comes back as "_" without a UTF-8 one,
    // as under a service manager).
    auto r = tmux_on(socket, {"list-panes", "-a", "-F", "#{pane_tty} #{pane_id} #{window_id} #{window_panes}"});
    if (!r || r->status != 0) continue;
    std::optional<Pane> found;
    util::each_line(r->out, [&](std::string_view line) {
      if (found) return;
      std::vector<std::string_view> f;
      for (std::size_t at = 0;;) {
        auto gap = line.find(' ', at);
        f.push_back(line.substr(at, gap == std::string_view::npos ? std::string_view::npos : gap - at));
        if (gap == std::string_view::npos) break;
        at = gap + 1;
      }
      if (f.size() != 4 || f[0] != tty) return;
      found = Pane{socket, std::string(f[1]), std::string(f[2]), std::atoi(std::string(f[3]).c_str())};
    });
    if (found) return found;
  }
  return std::nullopt;
}

// The client of a server that was active last, if any is attached.
std::optional<std::string> latest_client(const std::string& socket) {
  auto r = tmux_on(socket, {"list-clients", "-F", "#{client_activity} #{client_name}"});
  if (!r || r->status != 0) return std::nullopt;
  std::optional<std::pair<long long, std::string>> best;
  util::each_line(r->out, [&](std::string_view line) {
    const auto gap = line.find(' ');
    if (gap == std::string_view::npos || gap + 1 == line.size()) return;
    long long when = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + gap, when);
    if (ec != std::errc() || end != line.data() + gap) return;
    if (!best || when > best->first) best.emplace(when, std::string(line.substr(gap + 1)));
  });
  if (!best) return std::nullopt;
  return best->second;
}

// Selects the pane in its window and brings the client the operator used
// last to it: that client may show another session of the server.
Done show(const Pane& pane) {
  auto r = tmux_on(pane.socket, {"select-window", "-t", pane.window_id, ";", "select-pane", "-t", pane.pane_id});
  if (!r || r->status != 0) return std::unexpected(failure(r));
  if (auto client = latest_client(pane.socket))
    tmux_on(pane.socket, {"switch-client", "-c", *client, "-t", pane.pane_id});
  return {};
}

// The pane's width, its mode and its visible lines, in one call: a first
// line with the width and the mode, then the screen.
std::expected<Screen, std::string> screen_of(const Pane& pane) {
  auto r =
      tmux_on(pane.socket, {"display-message", "-p", "-t", pane.pane_id, "#{pane_width} #{pane_in_mode} #{pane_mode}",
                            ";", "capture-pane", "-p", "-J", "-t", pane.pane_id});
  if (!r || r->status != 0) return std::unexpected(failure(r));
  std::string_view out = r->out;
  auto head = out.substr(0, out.find('\n'));
  Screen seen;
  const auto gap = head.find(' ');
  if (gap == std::string_view::npos) return std::unexpected("tmux: no pane width");
  auto [end, ec] = std::from_chars(head.data(), head.data() + gap, seen.width);
  if (ec != std::errc() || end != head.data() + gap) return std::unexpected("tmux: no pane width");
  head.remove_prefix(gap + 1);
  // Modes stack ("2 copy-mode" over another); anything but "0" is some mode,
  // named by the one on top.
  if (head != "0" && !head.starts_with("0 ")) {
    const auto gap = head.find(' ');
    seen.mode = gap == std::string_view::npos ? std::string() : std::string(util::trim(head.substr(gap)));
    if (seen.mode.empty()) seen.mode = "mode";
  }
  seen.text = std::string(out.substr(std::min(out.size(), head.size() + 1)));
  return seen;
}

// A window opened on a server started earlier must run with this process's
// settings, but a tmux client's arguments become the command line of the
// server it starts, readable by every user for as long as it lives: so the
// environment goes through a file of mode 0600 that the window's first
// command reads and removes before the launch script runs.
std::string quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool shell_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  // bash refuses these, or they belong to the shell and tmux itself.
  for (std::string_view own : {"BASHOPTS", "BASH_VERSINFO", "EUID", "PPID", "SHELLOPTS", "UID", "TMUX", "TMUX_PANE"})
    if (name == own) return false;
  return true;
}

std::expected<std::filesystem::path, std::string> environment_file() {
  const auto dir = util::data_dir() / "tmux-env";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  std::string text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !shell_name(kv.substr(0, eq))) continue;
    text += "export " + std::string(kv.substr(0, eq)) + "=" + quoted(kv.substr(eq + 1)) + "\n";
  }
  auto path = dir / (util::new_uuid() + ".env");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("can't write the environment file: " + std::string(std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("can't write the environment file");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

// The window's command: read the environment, remove its file, then run the
// launch script as it was written. The text is fixed; the paths are arguments.
std::vector<std::string> wrapped(const std::filesystem::path& env_file, const std::string& script_path) {
  return {"bash",
          "-c",
          "set -a; . \"$1\"; set +a; rm -f -- \"$1\"; exec bash \"$2\"",
          "corvantis-env",
          env_file.string(),
          script_path};
}

class TmuxLayer final : public Layer {
 public:
  runtime::task<Outcome> focus(std::string tty) override {
    auto work = [tty]() -> Outcome {
      auto pane = find(tty);
      if (!pane) return Tab::not_found;
      if (auto shown = show(*pane); !shown) return std::unexpected(std::move(shown.error()));
      return Tab::focused;
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::task<Outcome> close(std::string tty) override {
    auto work = [tty]() -> Outcome {
      auto pane = find(tty);
      if (!pane) return Tab::not_found;
      auto r = pane->window_panes <= 1 ? tmux_on(pane->socket, {"kill-window", "-t", pane->window_id})
                                       : tmux_on(pane->socket, {"kill-pane", "-t", pane->pane_id});
      if (!r || r->status != 0) return std::unexpected(failure(r));
      return Tab::closed;
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::task<Look> look(std::string tty) override {
    auto work = [tty]() -> Look {
      auto pane = find(tty);
      if (!pane) return std::optional<Screen>();
      auto seen = screen_of(*pane);
      if (!seen) return std::unexpected(std::move(seen.error()));
      return std::optional<Screen>(std::move(*seen));
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  // The keys go to the session's own pane, wherever the operator looks; the
  // pane is focused once they are in.
  runtime::task<err::Result<Tab>> pick(std::string tty, std::uint64_t n, Check check) override {
    if (!check) co_return err::failed(std::string(kUnchecked));
    auto work = [tty, n, check = std::move(check)]() -> err::Result<Tab> {
      auto pane = find(tty);
      if (!pane) return Tab::not_found;
      auto seen = screen_of(*pane);
      if (!seen) return err::failed(std::move(seen.error()));
      if (auto ready = check(*seen); !ready) return std::unexpected(std::move(ready.error()));
      // tmux itself tells, as it takes the keys, whether the pane went into
      // a mode since the look; then they would move through its history.
      const auto& id = pane->pane_id;
      std::string keys = n > 0 ? fmt::format("send-keys -t {} -N {} Down ; ", id, n) : std::string();
      keys += fmt::format("send-keys -t {} Enter", id);
      auto r = tmux_on(pane->socket,
                       {"if-shell", "-F", "-t", id, "#{pane_in_mode}", "display-message -p scrolled", std::move(keys)});
      if (!r || r->status != 0) return err::failed(failure(r));
      // Only the word for keys held back says so: any other answer may have
      // pressed them.
      if (util::trim(r->out) == "scrolled") return Tab::scrolled;
      // The keys are in: a tab that cannot be brought forward is no failure.
      (void)show(*pane);
      return Tab::picked;
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::task<Opened> open_tab(std::string script_path) override {
    auto work = [script_path]() -> Opened {
      auto env_file = environment_file();
      if (!env_file) return std::unexpected(env_file.error());
      // The window's process execs into the launch script, which execs the
      // agent: the pane's pid is the session's.
      auto command = [&](std::vector<std::string> head) {
        for (auto a : {"-P", "-F", "#{pane_pid}"}) head.emplace_back(a);
        auto w = wrapped(*env_file, script_path);
        head.insert(head.end(), w.begin(), w.end());
        return head;
      };
      auto in_window = [&] { return tmux(command({"new-window", "-t", std::string(kSession) + ":"})); };
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(tmux_socket()).parent_path(), ec);
      auto opened = [](const child::Result& r) -> Opened {
        int pid = 0;
        const auto text = util::trim(r.out);
        auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (e != std::errc() || p != text.data() + text.size() || pid <= 0) return std::optional<int>();
        return std::optional<int>(pid);
      };
      // A window that never started leaves its file behind: remove it here.
      auto failed = [&](std::string why) -> Opened {
        std::filesystem::remove(*env_file, ec);
        return std::unexpected(std::move(why));
      };
      auto r = in_window();
      if (r && r->status == 0) return opened(*r);
      // No server (or no session) yet: start it with this window. When a
      // concurrent launch started it first, take a window of it after all.
      r = tmux(command({"new-session", "-d", "-s", kSession, "-x", "200", "-y", "50"}));
      // A server that cannot make its socket still lets the client exit 0.
      if (r && r->status == 0 && util::trim(r->err).empty()) return opened(*r);
      if (r && r->status == 0) return failed(failure(r));
      r = in_window();
      if (r && r->status == 0) return opened(*r);
      return failed(failure(r));
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  // There is no desktop shell to bring back on this platform.
  runtime::task<void> reactivate() override { co_return; }
};

}  // namespace

std::string tmux_socket() {
  if (auto s = util::env("CORVANTIS_TMUX_SOCKET"); s && !s->empty()) return *s;
  return (util::data_dir() / "tmux.sock").string();
}

std::unique_ptr<Layer> tmux_layer() {
  return std::make_unique<TmuxLayer>();
}

}  // namespace corvantis::terminal
