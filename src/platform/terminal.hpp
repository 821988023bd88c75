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

// What a tab action came to.
enum class Tab { focused, picked, closed, not_found };
// What a tab action came to, or a failure text.
using Outcome = std::expected<Tab, std::string>;
// A script's trimmed output, or a failure text.
using Text = std::expected<std::string, std::string>;
// Nothing, or a failure text.
using Done = std::expected<void, std::string>;
// A tab opened: the pid of its process when the layer can tell.
using Opened = std::expected<std::optional<int>, std::string>;

// One way of driving terminal tabs. A tab is named by its device path
// ("/dev/ttys003", "/dev/pts/4").
class Layer {
 public:
  virtual ~Layer() = default;
  // Selects the tab, raises its window: focused or not_found.
  virtual runtime::task<Outcome> focus(std::string tty) = 0;
  // Closes the tab (its window when it is the only one): closed or not_found.
  virtual runtime::task<Outcome> close(std::string tty) = 0;
  // Presses the down-arrow key n times, then Return, in the focused tab.
  virtual runtime::task<Done> press_down_enter(std::string tty, std::uint64_t n) = 0;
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
std::string close_script(std::string_view tty);
std::string keys_script(std::uint64_t n);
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
  static Action focus() { return {Kind::focus, 0}; }
  static Action pick(std::uint64_t downs) { return {Kind::pick, downs}; }
  static Action close() { return {Kind::close, 0}; }
};

// Runs a tab action for the session whose process is `pid` (0 when the
// session has none): close stops the process and closes its tab (closed, or
// not_found when it could not be signalled); pick focuses the tab and
// presses Down `downs` times and Return (picked); focus focuses (focused).
// A tab that is not found gives not_found; a failure of the layer is a
// failed error with its text. `before_keys`, when given, runs after a pick
// has focused the tab and right before any key is pressed; its error stops
// the pick and is given back as it is.
using Check = std::function<runtime::task<err::Result<void>>()>;
runtime::task<err::Result<Tab>> terminal_tab(std::int64_t pid, Action action, Check before_keys = {});
// The same on a given layer.
runtime::task<err::Result<Tab>> terminal_tab(Layer& tabs, std::int64_t pid, Action action, Check before_keys = {});

// Opens a tab running the script, then re-activates the desktop shell 600 ms
// later in the background. A failure text becomes a failed error.
runtime::task<err::Result<std::optional<int>>> open_terminal_tab(std::string script_path);

}  // namespace corvantis::terminal
