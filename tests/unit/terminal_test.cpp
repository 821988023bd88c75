#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_task.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using testing_support::eventually;
using testing_support::running;

using testing_support::run_task;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits (up to ~10 s) for a condition that another process brings about.
// Fake programs put first on this test process's own PATH.
struct FakesOnPath {
  testing_support::FakeBin bin;
  explicit FakesOnPath(std::vector<std::string> names) : bin(names) {
    for (const auto& [k, v] : bin.env()) ::setenv(k.c_str(), v.c_str(), 1);
  }
};

// A private tmux server for one test, removed at its end.
struct PrivateTmux {
  testing_support::TempDir dir;
  std::string socket = (dir.path() / "t.sock").string();
  PrivateTmux() { ::setenv("CORVANTIS_TMUX_SOCKET", socket.c_str(), 1); }
  ~PrivateTmux() { testing_support::run({"tmux", "-S", socket, "kill-server"}); }
  std::string panes() {
    return testing_support::run({"tmux", "-S", socket, "list-panes", "-a", "-F", "#{pane_tty}"}).out;
  }
  int windows() {
    auto out = testing_support::run({"tmux", "-S", socket, "list-windows", "-a", "-F", "#{window_id}"}).out;
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  // The pane whose terminal is tty ("%3").
  std::string pane_of(const std::string& tty) {
    std::istringstream in(
        testing_support::run({"tmux", "-S", socket, "list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"}).out);
    for (std::string dev, id; in >> dev >> id;)
      if (dev == tty) return id;
    return "";
  }
  // Opens a window whose process logs what its terminal receives; its pid.
  int open_logger(const fs::path& log) {
    auto script = dir.path() / ("run" + std::to_string(windows()) + ".sh");
    auto pidfile = log.string() + ".pid";
    std::ofstream(script) << "echo $$ > '" << pidfile << "'\nexec cat > '" << log.string() << "'\n";
    auto layer = terminal::tmux_layer();
    auto r = run_task(layer->open_tab(script.string()));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    int pid = 0;
    eventually([&] {
      std::ifstream f(pidfile);
      return static_cast<bool>(f >> pid);
    });
    return pid;
  }
};

TEST(AppleScript, StringLiteral) {
  EXPECT_EQ(terminal::mac::as_str("/dev/ttys003"), "\"/dev/ttys003\"");
  EXPECT_EQ(terminal::mac::as_str("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(terminal::mac::as_str(""), "\"\"");
}

TEST(AppleScript, TextsByteForByte) {
  EXPECT_EQ(terminal::mac::focus_script("/dev/ttys003"),
            R"(tell application "Terminal"
  repeat with w in windows
    repeat with t in tabs of w
      if tty of t is "/dev/ttys003" then
        set selected of t to true
        set index of w to 1
        activate
        return "focused"
      end if
    end repeat
  end repeat
end tell
return "not-found")");
  EXPECT_EQ(terminal::mac::close_script("/dev/ttys003"),
            R"(tell application "Terminal"
  repeat with w in windows
    repeat with t in tabs of w
      if tty of t is "/dev/ttys003" then
        if (count of tabs of w) is 1 then
          close w
        else
          set selected of t to true
          set index of w to 1
          activate
          tell application "System Events" to keystroke "w" using command down
        end if
        return "closed"
      end if
    end repeat
  end repeat
end tell
return "not-found")");
  EXPECT_EQ(terminal::mac::look_script("/dev/ttys003"),
            R"(tell application "Terminal"
  repeat with w in windows
    repeat with t in tabs of w
      if tty of t is "/dev/ttys003" then
        return "found" & linefeed & (contents of t) & linefeed & "end"
      end if
    end repeat
  end repeat
end tell
return "not-found")");
  // The text looked at goes in as a literal, quotes and backslashes
  // escaped, lines as they are; it is compared before the tab is focused
  // and again right before the keys.
  EXPECT_EQ(terminal::mac::pick_script("/dev/ttys003", "  \u276f 1. \"a\\b\"\n\n", 2),
            R"(set lookedAt to "  ❯ 1. \"a\\b\"

"
tell application "Terminal"
  repeat with w in windows
    repeat with t in tabs of w
      if tty of t is "/dev/ttys003" then
        considering case
          if contents of t is not lookedAt then return "changed"
        end considering
        set selected of t to true
        set index of w to 1
        activate
        tell application "System Events"
          tell process "Terminal"
            set frontmost to true
            delay 0.4
          end tell
        end tell
        considering case
          if contents of t is not lookedAt then return "changed"
        end considering
        tell application "System Events"
          tell process "Terminal"
            repeat 2 times
              key code 125
            end repeat
            key code 36
          end tell
        end tell
        return "picked"
      end if
    end repeat
  end repeat
end tell
return "not-found")");
  EXPECT_NE(terminal::mac::pick_script("/dev/ttys003", "x", 0).find(R"(
          tell process "Terminal"
            key code 36
)"),
            std::string::npos);
  EXPECT_EQ(terminal::mac::new_tab_script("/Users/o'b \"x\"\\y.sh"),
            R"(tell application "Terminal"
  activate
  do script "exec bash -l '/Users/o'\\''b \"x\"\\y.sh'"
end tell)");
  EXPECT_EQ(
      terminal::mac::reactivate_script("com.example.shell"),
      R"(if running of application id "com.example.shell" then tell application id "com.example.shell" to activate)");
}

TEST(AppleScript, OsascriptOutcomes) {
  FakesOnPath fakes({"osascript"});
  auto& bin = fakes.bin;

  bin.set_output("osascript", "  focused \n");
  auto r = run_task(terminal::mac::osascript("return 1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "focused");
  auto calls = bin.calls("osascript");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-e", "return 1"}));

  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"", "osascript failed"},
      {"\n  \r\n  execution error: boom (-2741)\nsecond\n", "execution error: boom (-2741)"},
      {"execution error: Not authorised to send Apple events to Terminal. (-1743)\n",
       "execution error: Not authorised to send Apple events to Terminal. (-1743) \u2014 allow Corvantis under System "
       "Settings \u203a Privacy & Security \u203a Accessibility (and Automation)"},
      {"System Events got an error: osascript is not allowed to send keystrokes. (-1002)",
       "System Events got an error: osascript is not allowed to send keystrokes. (-1002) \u2014 allow Corvantis under "
       "System Settings \u203a Privacy & Security \u203a Accessibility (and Automation)"},
      {"error (-1719)",
       "error (-1719) \u2014 allow Corvantis under System Settings \u203a Privacy & Security \u203a "
       "Accessibility (and Automation)"},
  };
  for (const auto& c : cases) {
    bin.set_output("osascript", "ignored", 1, c.err);
    auto f = run_task(terminal::mac::osascript("x"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.want);
  }

  ::setenv("PATH", "/nonexistent", 1);
  auto missing = run_task(terminal::mac::osascript("x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("osascript: ")) << missing.error();
}

// The macOS flow against a real process on a real terminal (hosted by tmux)
// and a fake osascript that, like Terminal, presses only while the tab's
// contents are the text the script was given: a pick looks at them, and
// only when the check lets the keys go runs the one script that focuses
// the tab and presses them; close signals first.
TEST(AppleScript, TabActionsRunTheScriptsInOrder) {
  PrivateTmux tmux;
  auto pid = tmux.open_logger(tmux.dir.path() / "keys.log");
  ASSERT_GT(pid, 0);
  auto tty = terminal::session_tty(pid);
  ASSERT_TRUE(tty) << tty.error();
  EXPECT_NE(tmux.panes().find(*tty), std::string::npos);

  FakesOnPath fakes({"osascript"});
  auto mac = terminal::mac_layer();
  using terminal::Action;
  using terminal::Tab;
  const auto shown = tmux.dir.path() / "shown.txt";
  const std::string dialog = "\n  Which?\n  \u276f 1. a\n    2. b\n\n";
  std::ofstream(shown) << dialog;
  const auto contents = "c=$(cat '" + shown.string() + "'; echo x); c=${c%x}; ";
  fakes.bin.set_script("osascript", contents +
                                        "case \"$2\" in "
                                        "\"set lookedAt to \\\"$c\\\"\"*'key code'*) echo picked;; "
                                        "*'key code'*) echo changed;; "
                                        "*'contents of t'*) printf 'found\\n%s\\nend\\n' \"$c\";; "
                                        "*) echo focused;; esac");
  std::vector<terminal::Screen> seen;
  auto allow = [&](const terminal::Screen& s) -> err::Result<void> {
    seen.push_back(s);
    return {};
  };
  auto picked = run_task(terminal::terminal_tab(*mac, pid, Action::pick(2, allow)));
  ASSERT_TRUE(picked) << picked.error().text;
  EXPECT_EQ(*picked, Tab::picked);
  auto calls = fakes.bin.calls("osascript");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv[1], terminal::mac::look_script(*tty));
  EXPECT_EQ(calls[1].argv[1], terminal::mac::pick_script(*tty, dialog, 2));
  // The tab's contents as they are, blank first and last lines included.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, dialog);
  EXPECT_EQ(seen[0].mode, "");

  // The operator types between the look and the keys: nothing is pressed,
  // and the reason is what the tab shows now.
  const std::string drafted = dialog + "\u276f my unsent draft\n";
  auto typing = [&](const terminal::Screen& s) -> err::Result<void> {
    if (s.text == dialog) {
      std::ofstream(shown) << drafted;
      return {};
    }
    return err::conflict("the session's input box holds text");
  };
  auto typed = run_task(terminal::terminal_tab(*mac, pid, Action::pick(1, typing)));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), (err::Error{err::Kind::conflict, "the session's input box holds text"}));
  calls = fakes.bin.calls("osascript");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].argv[1], terminal::mac::pick_script(*tty, dialog, 1));
  EXPECT_EQ(calls[4].argv[1], terminal::mac::look_script(*tty));
  // Changed again, to a screen the check lets go: still nothing pressed.
  auto moving = [&](const terminal::Screen& s) -> err::Result<void> {
    std::ofstream(shown) << s.text << "x";
    return {};
  };
  auto moved = run_task(terminal::terminal_tab(*mac, pid, Action::pick(1, moving)));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, Tab::changed);
  EXPECT_EQ(fakes.bin.calls("osascript").size(), 8u);

  // The check refuses: nothing is focused or pressed.
  std::ofstream(shown) << dialog;
  auto refused = run_task(terminal::terminal_tab(
      *mac, pid, Action::pick(1, [](const terminal::Screen&) -> err::Result<void> { return err::conflict("no"); })));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (err::Error{err::Kind::conflict, "no"}));
  EXPECT_EQ(fakes.bin.calls("osascript").size(), 9u);
  // No check, no look and no keys.
  auto blind = run_task(terminal::terminal_tab(*mac, pid, Action::pick(1, {})));
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().kind, err::Kind::failed);
  EXPECT_EQ(fakes.bin.calls("osascript").size(), 9u);

  // A tab that is not Terminal's: nothing is pressed.
  fakes.bin.set_script("osascript", "echo not-found");
  auto missing = run_task(terminal::terminal_tab(*mac, pid, Action::pick(1, allow)));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Tab::not_found);
  EXPECT_EQ(fakes.bin.calls("osascript").size(), 10u);
  EXPECT_EQ(seen.size(), 1u);

  // A look whose contents did not come back whole is a failure, not a
  // screen.
  fakes.bin.set_script("osascript", "printf 'found\\n  Which?'");
  auto cut = run_task(mac->look(*tty));
  ASSERT_FALSE(cut);

  // A failing close script still closes: the process was signalled.
  fakes.bin.set_script("osascript", "echo 'execution error' >&2; exit 1");
  auto closed = run_task(terminal::terminal_tab(*mac, pid, Action::close()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Tab::closed);
  EXPECT_EQ(fakes.bin.calls("osascript").back().argv[1], terminal::mac::close_script(*tty));
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

TEST(TerminalTab, ProcessWithoutTerminal) {
  using terminal::Action;
  auto allow = [](const terminal::Screen&) -> err::Result<void> { return {}; };
  // A pid of 0 is what a registry entry without an integer pid gives.
  struct Case {
    std::int64_t pid;
    Action action;
  } cases[] = {{::getpid(), Action::close()}, {999999999, Action::focus()}, {0, Action::pick(1, allow)}};
  for (const auto& c : cases) {
    auto r = run_task(terminal::terminal_tab(c.pid, c.action));
    ASSERT_FALSE(r) << c.pid;
    EXPECT_EQ(r.error().kind, err::Kind::failed);
    EXPECT_EQ(r.error().text, "session is not attached to a terminal");
  }
  EXPECT_TRUE(running(::getpid()));
}

TEST(Tmux, OpenFocusPickClose) {
  PrivateTmux tmux;
  auto log = tmux.dir.path() / "keys.log";
  auto pid = tmux.open_logger(log);
  ASSERT_GT(pid, 0);
  auto other = tmux.open_logger(tmux.dir.path() / "other.log");
  ASSERT_GT(other, 0);
  EXPECT_EQ(tmux.windows(), 2);
  using terminal::Action;
  using terminal::Tab;

  auto focused = run_task(terminal::terminal_tab(pid, Action::focus()));
  ASSERT_TRUE(focused);
  EXPECT_EQ(*focused, Tab::focused);
  auto shown = testing_support::run({"tmux", "-S", tmux.socket, "display-message", "-p", "#{pane_tty}"}).out;
  EXPECT_EQ(shown, *terminal::session_tty(pid) + "\n");

  // Focus the other window: the keys still reach the session's own pane,
  // which comes to the front once they are in.
  ASSERT_TRUE(run_task(terminal::terminal_tab(other, Action::focus())));
  const auto tty = *terminal::session_tty(pid);
  std::vector<terminal::Screen> seen;
  auto allow = [&](const terminal::Screen& s) -> err::Result<void> {
    seen.push_back(s);
    return {};
  };
  auto picked = run_task(terminal::terminal_tab(pid, Action::pick(2, allow)));
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, Tab::picked);
  EXPECT_TRUE(eventually([&] { return slurp(log) == "\x1b[B\x1b[B\n"; })) << slurp(log);
  EXPECT_EQ(slurp(tmux.dir.path() / "other.log"), "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode, "");
  EXPECT_EQ(seen[0].width, 200u);  // the size the server's session is made with
  auto active = [&] {
    return testing_support::run({"tmux", "-S", tmux.socket, "display-message", "-p", "#{pane_tty}"}).out;
  };
  EXPECT_EQ(active(), tty + "\n");

  // Refused on what it shows: nothing pressed, nothing focused.
  ASSERT_TRUE(run_task(terminal::terminal_tab(other, Action::focus())));
  auto refused = run_task(terminal::terminal_tab(
      pid, Action::pick(0, [](const terminal::Screen&) -> err::Result<void> { return err::conflict("no"); })));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no");
  EXPECT_NE(active(), tty + "\n");
  // No check: no keys either, however the layer is reached.
  auto blind = run_task(terminal::terminal_tab(pid, Action::pick(0, {})));
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error(), (err::Error{err::Kind::failed, std::string(terminal::kUnchecked)}));
  blind = run_task(terminal::tmux_layer()->pick(tty, 0, {}));
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().kind, err::Kind::failed);
  EXPECT_NE(active(), tty + "\n");

  // Scrolled back: the look sees the mode; and keys let go all the same are
  // held back by tmux itself, as when the operator scrolls between the look
  // and the keys.
  const auto pane = tmux.pane_of(tty);
  ASSERT_EQ(testing_support::run({"tmux", "-S", tmux.socket, "copy-mode", "-t", pane}).status, 0);
  auto held = run_task(terminal::terminal_tab(pid, Action::pick(1, allow)));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, Tab::scrolled);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].mode, "copy-mode");
  testing_support::run({"tmux", "-S", tmux.socket, "send-keys", "-t", pane, "-X", "cancel"});
  auto looked = run_task(terminal::look(pid));
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ((*looked)->mode, "");

  auto enter = run_task(terminal::terminal_tab(pid, Action::pick(0, allow)));
  ASSERT_TRUE(enter);
  EXPECT_EQ(*enter, Tab::picked);
  EXPECT_TRUE(eventually([&] { return slurp(log) == "\x1b[B\x1b[B\n\n"; })) << slurp(log);

  auto closed = run_task(terminal::terminal_tab(pid, Action::close()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Tab::closed);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_TRUE(eventually([&] { return tmux.windows() == 1; }));
  EXPECT_TRUE(running(other));

  // A terminal that no window of the server holds.
  auto layer = terminal::tmux_layer();
  EXPECT_EQ(*run_task(layer->focus("/dev/pts/99999")), Tab::not_found);
  EXPECT_EQ(*run_task(layer->close("/dev/pts/99999")), Tab::not_found);
}

// The operator watches the server through a client that shows another of
// its sessions: focus brings the client they used last to the pane.
TEST(Tmux, FocusSwitchesTheOperatorsClientToTheSession) {
  PrivateTmux tmux;
  ASSERT_GT(tmux.open_logger(tmux.dir.path() / "keys.log"), 0);
  auto other = testing_support::run({"tmux", "-S", tmux.socket, "new-session", "-d", "-s", "elsewhere", "-P", "-F",
                                     "#{pane_pid}", "sh", "-c", "exec cat > /dev/null"});
  ASSERT_EQ(other.status, 0) << other.err;
  const int pid = std::stoi(other.out);
  auto clients = [&] {
    return testing_support::run({"tmux", "-S", tmux.socket, "list-clients", "-F", "#{client_session}"}).out;
  };
  // A client in a terminal of its own: a pane of a second server runs it.
  const auto outer = (tmux.dir.path() / "outer.sock").string();
  auto attached = testing_support::run({"env",  "-u",   "TMUX", "tmux",      "-S",     outer, "new-session",
                                        "-d",   "-x",   "80",   "-y",        "24",     "env", "-u",
                                        "TMUX", "tmux", "-S",   tmux.socket, "attach", "-t",  "corvantis"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  struct Outer {
    std::string socket;
    ~Outer() { testing_support::run({"tmux", "-S", socket, "kill-server"}); }
  } outer_server{outer};
  ASSERT_TRUE(eventually([&] { return clients() == "corvantis\n"; })) << clients();

  auto focused = run_task(terminal::terminal_tab(pid, terminal::Action::focus()));
  ASSERT_TRUE(focused) << focused.error().text;
  EXPECT_EQ(*focused, terminal::Tab::focused);
  EXPECT_TRUE(eventually([&] { return clients() == "elsewhere\n"; })) << clients();
  auto shown = testing_support::run({"tmux", "-S", tmux.socket, "list-clients", "-F", "#{pane_tty}"}).out;
  EXPECT_EQ(shown, *terminal::session_tty(pid) + "\n");
}

TEST(Tmux, NoServerMeansNotFound) {
  PrivateTmux tmux;
  auto layer = terminal::tmux_layer();
  EXPECT_EQ(*run_task(layer->focus("/dev/pts/1")), terminal::Tab::not_found);
  auto allow = [](const terminal::Screen&) -> err::Result<void> { return {}; };
  EXPECT_EQ(*run_task(layer->pick("/dev/pts/1", 1, allow)), terminal::Tab::not_found);
  auto looked = run_task(layer->look("/dev/pts/1"));
  ASSERT_TRUE(looked);
  EXPECT_FALSE(*looked);
}

}  // namespace
