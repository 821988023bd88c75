#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// Starting and resuming agent sessions: each runs in a new terminal tab that
// executes a generated bash script, which ends by replacing itself with the
// `claude` program. Prompts and personas reach it through files.
namespace corvantis::launch {

// One session to open.
struct LaunchSpec {
  std::string model;
  std::optional<std::string> effort;
  std::string prompt;
  std::optional<std::string> persona;
  std::optional<std::string> name;
  std::string dir;
  std::optional<std::string> worktree;  // "" lets the agent name the worktree
  bool cloud = false;
  bool chat = false;
};

extern const std::string_view CHAT_PROMPT;
extern const std::string_view MEMORY_NOTE;

// The longest first message (or persona file) that fits one program
// argument on every platform we run on.
inline constexpr std::size_t kMaxArgBytes = 128 * 1024 - 1;

// Whether the first message fits its argument: a cloud launch passes it
// inside "--cloud=", which counts against the same limit.
bool prompt_fits(std::string_view prompt, bool cloud);
// Whether a persona fits its argument once the memory note is added.
bool persona_fits(std::string_view persona);

// The models and efforts a session may be started with.
bool known_model(std::string_view model);
bool known_effort(std::string_view effort);

// The part of an agent name made from a display name (a flow's, a
// workspace's): lower case, one "-" for each character that is not an ASCII
// letter or digit, no "-" at either end, then the first 20 characters.
std::string name_part(std::string_view text);

// The text in single quotes for sh.
std::string sh_quote(std::string_view text);

// The launch script; `claude` is the program it hands over to.
std::string launch_script(const LaunchSpec& spec, const std::filesystem::path& prompt_file,
                          const std::filesystem::path& script_file, std::string_view claude);

// The `claude` program as an absolute path when the server's PATH finds it
// (a login shell's PATH may find another one), else as claude_bin gives it.
std::string claude_program();

std::filesystem::path launch_dir();  // ~/.corvantis/launch
std::filesystem::path chats_dir();   // ~/.corvantis/chats

// One file of a launch: its path under launch_dir() and its text.
struct ScriptFile {
  std::filesystem::path path;
  std::string text;
};
// The files of a launch for the `claude` program it is given, in the order
// they are written; the last one is the script the tab runs.
using Files = std::function<std::vector<ScriptFile>(const std::string& claude)>;
// Makes launch_dir(), writes the files (mode 0600) for the program
// claude_program() finds, then opens a tab that runs the script; when the
// tab does not open, the files written are removed again. The pid of the
// tab's process when the layer can tell.
runtime::task<err::Result<std::optional<int>>> open_script(Files make);

// Writes the files and opens the tab.
runtime::task<err::Result<void>> launch_tab(LaunchSpec spec);

}  // namespace corvantis::launch
