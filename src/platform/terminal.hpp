#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

// The terminal tabs the sessions run in: find a session's tab by its
// terminal device, focus it, close it, press keys in it, open a new one that
// runs a launch script. On macOS these are Terminal tabs driven through
// AppleScript; elsewhere they are windows of a private tmux server.
namespace corvantis::terminal {

// What a tab action came to. scrolled: a pick found the pane gone into a
// mode after it was looked at, and pressed nothing; changed: a pick found
// the tab showing something else than it was looked at, and pressed nothing.
enum class Tab { focused, picked, closed, not_found, scrolled, changed };
// What a tab action came to, or a failure text.
using Outcome = std::expected<Tab, std::string>;
// A script's trimmed output, or a failure text.
using Text = std::expected<std::string, std::string>;
// Nothing, or a failure text.
using Done = std::expected<void, std::string>;
// A tab opened: the pid of its process when the layer can tell.
using Opened = std::expected<std::optional<int>, std::string>;

// What a tab shows.
struct Screen {
  // The mode the pane is in ("copy-mode", "view-mode"), empty when none:
  // keys go to the mode then, not to the session.
  std::string mode;
  std::string text;    // the visible lines
  unsigned width = 0;  // its columns, 0 when the layer cannot tell
};
// What a tab shows, none when no tab has the terminal, or a failure text.
using Look = std::expected<std::optional<Screen>, std::string>;
// Decides on what the tab shows whether a pick's keys may go; its error
// stops the pick before anything is pressed or focused. A pick without one
// is refused: no keys go in unseen.
using Check = std::function<err::Result<void>(const Screen&)>;
// The refusal of a pick given no check.
inline constexpr std::string_view kUnchecked = "no check of the screen came with the keys";

// One way of driving terminal tabs. A tab is named by its device path
// ("/dev/ttys003", "/dev/pts/4").
class Layer {
 public:
  virtual ~Layer() = default;
  // Selects the tab, raises its window: focused or not_found.
  virtual runtime::task<Outcome> focus(std::string tty) = 0;
  // Closes the tab (its window when it is the only one): closed or not_found.
  virtual runtime::task<Outcome> close(std::string tty) = 0;
  // What the tab shows now, without focusing it.
  virtual runtime::task<Look> look(std::string tty) = 0;
  // Looks at the tab and, once `check` lets the keys go, presses the
  // down-arrow key n times and Return in it and brings it to the front:
  // picked, not_found, scrolled, changed, or the check's error (a failed
  // error without a check). The look and the keys follow each other as
  // closely as the layer allows.
  virtual runtime::task<err::Result<Tab>> pick(std::string tty, std::uint64_t n, Check check) = 0;
  // Opens a new tab whose process becomes the script's.
  virtual runtime::task<Opened> open_tab(std::string script_path) = 0;
  // Brings the desktop shell back to the front after a tab was opened.
  virtual runtime::task<void> reactivate() = 0;
};

// The layer of this operating system.
Layer& layer();

// AppleScript through `osascript` (the macOS layer; compiled everywhere).
std::unique_ptr<Layer> mac_layer();
// tmux windows on a private server socket (CORVANTIS_TMUX_SOCKET, else
// ~/.corvantis/tmux.sock); never the user's default server.
std::unique_ptr<Layer> tmux_layer();
std::string tmux_socket();

// The macOS building blocks, exposed so that their texts can be checked.
namespace mac {
// Runs `osascript -e script`: its trimmed output, or the first line of its
// error output (with the permission hint when macOS refused the scripting).
runtime::task<Text> osascript(std::string script);
// An AppleScript string literal.
std::string as_str(std::string_view text);
std::string focus_script(std::string_view tty);
std::string look_script(std::string_view tty);
std::string close_script(std::string_view tty);
// Focuses the tab and presses Down n times and Return, each only while the
// tab's contents are still `looked` (else "changed").
std::string pick_script(std::string_view tty, std::string_view looked, std::uint64_t n);
std::string new_tab_script(std::string_view script_path);
std::string reactivate_script(std::string_view app_id);
}  // namespace mac

// The device path of a process's controlling terminal, or a failure text.
// Blocking.
std::expected<std::string, std::string> session_tty(std::int64_t pid);
// Sends the termination signal and waits (up to about two seconds) for the
// process to go. False when it could not be signalled. Blocking.
bool terminate(std::int64_t pid);

// What to do with a session's tab.
struct Action {
  enum class Kind { focus, pick, close };
  Kind kind = Kind::focus;
  std::uint64_t downs = 0;  // pick: the down-arrow presses before Return
  Check check;              // pick: whether what the tab shows lets them go
  static Action focus() { return {Kind::focus, 0, {}}; }
  static Action pick(std::uint64_t downs, Check check) { return {Kind::pick, downs, std::move(check)}; }
  static Action close() { return {Kind::close, 0, {}}; }
};

// Runs a tab action for the session whose process is `pid` (0 when the
// session has none): close stops the process and closes its tab (closed, or
// not_found when it could not be signalled); pick looks at the tab, asks
// its check, then presses Down `downs` times and Return and focuses the tab
// (picked, scrolled or changed); focus focuses (focused). A tab that is
// not found gives not_found; a failure of the layer is a failed error with
// its text; a refusal of the check is given back as it is.
runtime::task<err::Result<Tab>> terminal_tab(std::int64_t pid, Action action);
// The same on a given layer.
runtime::task<err::Result<Tab>> terminal_tab(Layer& tabs, std::int64_t pid, Action action);

// What the session's tab shows: none when no tab has its terminal.
runtime::task<err::Result<std::optional<Screen>>> look(std::int64_t pid);

// Opens a tab running the script, then re-activates the desktop shell 600 ms
// later in the background. A failure text becomes a failed error.
runtime::task<err::Result<std::optional<int>>> open_terminal_tab(std::string script_path);

}  // namespace corvantis::terminal
