// The macOS layer: Terminal tabs scripted through AppleScript.
#include <string>

#include "core/child.hpp"
#include "core/util.hpp"
#include "platform/terminal.hpp"

namespace corvantis::terminal {
namespace mac {
namespace {

// The desktop shell that shows the dashboard in its own window.
constexpr std::string_view kShellAppId = "com.corvantis.shell";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first line of the error output that holds something.
std::string first_line(std::string_view err) {
  while (!err.empty()) {
    auto end = err.find('\n');
    auto line = util::trim(err.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  return "osascript failed";
}

}  // namespace

runtime::task<Text> osascript(std::string script) {
  child::Spec s;
  s.argv = {"osascript", "-e", std::move(script)};
  auto r = co_await child::exec(std::move(s));
  if (!r) co_return std::unexpected("osascript: " + r.error());
  if (r->status == 0) co_return std::string(util::trim(r->out));
  auto message = first_line(r->err);
  if (message.find("-1743") != std::string::npos || message.find("-1719") != std::string::npos ||
      message.find("not allowed") != std::string::npos)
    message +=
        " \u2014 allow Corvantis under System Settings \u203a Privacy & Security \u203a Accessibility (and "
        "Automation)";
  co_return std::unexpected(std::move(message));
}

std::string as_str(std::string_view text) {
  auto escaped = replace_all(std::string(text), "\\", "\\\\");
  escaped = replace_all(std::move(escaped), "\"", "\\\"");
  return "\"" + escaped + "\"";
}

namespace {

// Runs `found` (lines indented for the loop's inside, its own return last)
// in the tab whose terminal is tty, searched through every window; without
// one the script returns "not-found".
std::string in_tab_of(std::string_view tty, std::string_view found) {
  return "tell application \"Terminal\"\n"
         "  repeat with w in windows\n"
         "    repeat with t in tabs of w\n"
         "      if tty of t is " +
         as_str(tty) + " then\n" + std::string(found) +
         "      end if\n"
         "    end repeat\n"
         "  end repeat\n"
         "end tell\n"
         "return \"not-found\"";
}

}  // namespace

std::string focus_script(std::string_view tty) {
  return in_tab_of(tty,
                   "        set selected of t to true\n"
                   "        set index of w to 1\n"
                   "        activate\n"
                   "        return \"focused\"\n");
}

// The tab's visible contents between a line "found" and a line "end": the
// output is trimmed, and the screen's own first and last lines may be
// blank. A pick gives them back as they were to see that they still are.
std::string look_script(std::string_view tty) {
  return in_tab_of(tty, "        return \"found\" & linefeed & (contents of t) & linefeed & \"end\"\n");
}

std::string close_script(std::string_view tty) {
  return in_tab_of(tty,
                   "        if (count of tabs of w) is 1 then\n"
                   "          close w\n"
                   "        else\n"
                   "          set selected of t to true\n"
                   "          set index of w to 1\n"
                   "          activate\n"
                   "          tell application \"System Events\" to keystroke \"w\" using command down\n"
                   "        end if\n"
                   "        return \"closed\"\n");
}

// One script, so that nothing runs between the last look and the keys:
// the tab is compared with what was judged before it is focused, and again
// once it is in front, right before the keys. The keys go to the front
// window, which takes a moment to come up.
std::string pick_script(std::string_view tty, std::string_view looked, std::uint64_t n) {
  const std::string same =
      "        considering case\n"
      "          if contents of t is not lookedAt then return \"changed\"\n"
      "        end considering\n";
  std::string downs;
  if (n > 0)
    downs = "            repeat " + std::to_string(n) +
            " times\n"
            "              key code 125\n"
            "            end repeat\n";
  return "set lookedAt to " + as_str(looked) + "\n" +
         in_tab_of(tty, same +
                            "        set selected of t to true\n"
                            "        set index of w to 1\n"
                            "        activate\n"
                            "        tell application \"System Events\"\n"
                            "          tell process \"Terminal\"\n"
                            "            set frontmost to true\n"
                            "            delay 0.4\n"
                            "          end tell\n"
                            "        end tell\n" +
                            same +
                            "        tell application \"System Events\"\n"
                            "          tell process \"Terminal\"\n" +
                            downs +
                            "            key code 36\n"
                            "          end tell\n"
                            "        end tell\n"
                            "        return \"picked\"\n");
}

std::string new_tab_script(std::string_view script_path) {
  auto quoted = "'" + replace_all(std::string(script_path), "'", "'\\''") + "'";
  return "tell application \"Terminal\"\n"
         "  activate\n"
         "  do script " +
         as_str("exec bash -l " + quoted) +
         "\n"
         "end tell";
}

std::string reactivate_script(std::string_view app_id) {
  const std::string id(app_id);
  return "if running of application id \"" + id + "\" then tell application id \"" + id + "\" to activate";
}

}  // namespace mac

namespace {

// What a tab script's output says: the word its search returned.
Outcome tab_of(Text said) {
  if (!said) return std::unexpected(std::move(said.error()));
  if (*said == "focused") return Tab::focused;
  if (*said == "closed") return Tab::closed;
  return Tab::not_found;
}

class MacLayer final : public Layer {
 public:
  runtime::task<Outcome> focus(std::string tty) override {
    co_return tab_of(co_await mac::osascript(mac::focus_script(tty)));
  }

  runtime::task<Outcome> close(std::string tty) override {
    co_return tab_of(co_await mac::osascript(mac::close_script(tty)));
  }

  // Terminal has no mode that takes keys from the session: scrolled back,
  // the tab still sends them to it.
  runtime::task<Look> look(std::string tty) override {
    auto said = co_await mac::osascript(mac::look_script(tty));
    if (!said) co_return std::unexpected(std::move(said.error()));
    std::string_view text = *said;
    if (text == "not-found") co_return std::optional<Screen>();
    constexpr std::string_view head = "found\n", tail = "\nend";
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
      co_return std::unexpected("osascript: the tab's contents did not come back");
    text = text.substr(head.size(), text.size() - head.size() - tail.size());
    co_return std::optional<Screen>(Screen{"", std::string(text)});
  }

  // The look, the check, then one script that focuses the tab and presses
  // the keys while it still shows what was checked.
  runtime::task<err::Result<Tab>> pick(std::string tty, std::uint64_t n, Check check) override {
    if (!check) co_return err::failed(std::string(kUnchecked));
    auto seen = co_await look(tty);
    if (!seen) co_return err::failed(std::move(seen.error()));
    if (!*seen) co_return Tab::not_found;
    if (auto ready = check(**seen); !ready) co_return std::unexpected(std::move(ready.error()));
    auto said = co_await mac::osascript(mac::pick_script(tty, (*seen)->text, n));
    if (!said) co_return err::failed(std::move(said.error()));
    if (*said == "picked") co_return Tab::picked;
    if (*said == "not-found") co_return Tab::not_found;
    if (*said != "changed") co_return err::failed("osascript: the keys' script said " + *said);
    // Nothing pressed: the reason the tab now gives, when it gives one.
    if (auto again = co_await look(tty); again && *again) {
      if (auto ready = check(**again); !ready) co_return std::unexpected(std::move(ready.error()));
    }
    co_return Tab::changed;
  }

  runtime::task<Opened> open_tab(std::string script_path) override {
    auto r = co_await mac::osascript(mac::new_tab_script(script_path));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::optional<int>();
  }

  runtime::task<void> reactivate() override { co_await mac::osascript(mac::reactivate_script(mac::kShellAppId)); }
};

}  // namespace

std::unique_ptr<Layer> mac_layer() {
  return std::make_unique<MacLayer>();
}

}  // namespace corvantis::terminal
