/*
 * Starts a session by writing a shell script with its input files and opening a terminal tab that
 * runs it. launch_tab checks the sizes, names the files after a fresh uuid and gives open_script a
 * callback that builds their texts once the program's path is known. The script reads the prompt
 * and persona into variables, deletes the files including itself, and execs the program. If the
 * tab's pid is known and the session has a name, the pid is then recorded under that name.
 */
#include "sessions/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "platform/terminal.hpp"
#include "sessions/spawn.hpp"

namespace corvantis::launch {

// Goes into the script as text, not through a file, so its apostrophes depend on sh_quote.
const std::string_view CHAT_PROMPT =
    "You are in chat mode: this is a conversation, not a coding task. There is no project folder. Answer, explain, "
    "discuss and brainstorm. Don't create or edit files, run commands, or take actions in other systems (including "
    "through connected tools) unless the user explicitly asks for that specific action. If they want something built "
    "or changed, say so and suggest starting a regular session for it.";

const std::string_view MEMORY_NOTE =
    "## Memory\nBefore your first task, prime your memory: Claude Code loaded this folder's MEMORY.md index, so read "
    "the memory files it lists that touch your role or the task, and check them again when a new task starts.";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCloudFlag = "--cloud=";

// Names in these two lists go into the script unquoted (see word), so they must hold no character
// that is special to the shell.
const std::vector<std::string_view> kModels = {"opus", "sonnet", "fable", "haiku"};
const std::vector<std::string_view> kEfforts = {"low", "medium", "high", "xhigh", "max"};

bool one_of(const std::vector<std::string_view>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool blank(const std::optional<std::string>& s) {
  return !s || util::blank(*s);
}

// A word the script may carry bare; anything else is quoted.
std::string word(std::string_view v, const std::vector<std::string_view>& known) {
  return one_of(known, v) ? std::string(v) : sh_quote(v);
}

// launch_tab and launch_script both ask this, so the script reads a persona file exactly when one
// is written. Chat and cloud sessions ignore a persona.
bool uses_persona(const LaunchSpec& s) {
  return !s.chat && !s.cloud && !blank(s.persona);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

bool prompt_fits(std::string_view prompt, bool cloud) {
  // The flag takes 8 bytes, so a cloud prompt may have 131,063 bytes and another one 131,071.
  return prompt.size() + (cloud ? kCloudFlag.size() : 0) <= kMaxArgBytes;
}

bool persona_fits(std::string_view persona) {
  // The 2 stands for the two line feeds launch_tab puts between persona and note; change them
  // together.
  return persona.size() + 2 + MEMORY_NOTE.size() <= kMaxArgBytes;
}

bool known_model(std::string_view v) {
  return one_of(kModels, v);
}

bool known_effort(std::string_view v) {
  return one_of(kEfforts, v);
}

std::string name_part(std::string_view text) {
  auto s = util::slug(util::lower(text));
  auto first = s.find_first_not_of('-');
  // "--my-flow-" has its first other character at 2 and its last at 8, so 7 characters remain:
  // "my-flow". Text of nothing but "-" gives an empty name.
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('-') - first + 1);
  return s.substr(0, 20);
}

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string launch_script(const LaunchSpec& s, const fs::path& prompt_file, const fs::path& script_file,
                          std::string_view claude) {
  // launch_tab builds this same path on its own; the two must agree or the script finds no
  // persona.
  const auto persona_file = fs::path(prompt_file.string() + ".persona");
  const bool persona = uses_persona(s);
  std::string out = "cd " + sh_quote(s.dir) + " || exit 1\n";
  // $(...) drops line feeds at the end, so those of the prompt do not reach the program.
  out += "p=$(cat " + sh_quote(prompt_file.string()) + ")\n";
  if (persona) out += "s=$(cat " + sh_quote(persona_file.string()) + ")\n";
  // The files must go after they are read and before exec, since no line after a successful exec
  // runs.
  out += "rm -f " + sh_quote(prompt_file.string()) + " " + sh_quote(script_file.string());
  if (persona) out += " " + sh_quote(persona_file.string());
  out += "\nexec " + sh_quote(claude) + " --model " + word(s.model, kModels);
  if (s.effort) out += " --effort " + word(*s.effort, kEfforts);
  if (s.worktree) out += s.worktree->empty() ? " --worktree" : " --worktree " + sh_quote(*s.worktree);
  if (s.name) out += " --name " + sh_quote(*s.name);
  if (s.chat)
    out += " --tools '' --append-system-prompt " + sh_quote(CHAT_PROMPT);
  else if (persona)
    out += " --append-system-prompt \"$s\"";
  // The "--" ends the options, so a prompt that starts with "-" is still taken as the message. The
  // double quotes keep the prompt one argument, whatever spaces it holds.
  out += s.cloud ? " " + std::string(kCloudFlag) + "\"$p\"\n" : " -- \"$p\"\n";
  return out;
}

std::string claude_program() {
  auto bin = proc::claude_bin();
  // A name with a slash is already a path and is not searched for.
  if (bin.find('/') != std::string::npos) return bin;
  auto path = util::env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Shells read an empty PATH entry as the current folder; here it is skipped.
    if (dir.empty()) continue;
    auto candidate = fs::path(dir) / bin;
    std::error_code ec;
    // Folders also pass the X_OK test when they may be entered, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate.string();
  }
  return bin;
}

fs::path launch_dir() {
  return util::data_dir() / "launch";
}
fs::path chats_dir() {
  return util::data_dir() / "chats";
}

runtime::task<err::Result<std::optional<int>>> open_script(Files make) {
  std::vector<fs::path> written;
  auto write = [&make, &written]() -> err::Result<void> {
    std::error_code ec;
    fs::create_directories(launch_dir(), ec);
    if (ec) return err::failed(ec);
    for (const auto& [path, text] : make(claude_program())) {
      written.push_back(path);
      if (auto w = files::write_local(path, text, 0600); !w) return err::failed(w.error());
    }
    return {};
  };
  // The lambda borrows make and written from this coroutine's frame, which stays alive because the
  // call is awaited here.
  if (auto w = co_await runtime::blocking(write); !w) co_return std::unexpected(std::move(w.error()));
  // back() below needs at least one element.
  if (written.empty()) co_return err::failed("nothing to launch");
  auto opened = co_await terminal::open_terminal_tab(written.back().string());
  if (!opened)
    for (const auto& p : written) remove_quietly(p);
  co_return opened;
}

runtime::task<err::Result<void>> launch_tab(LaunchSpec spec) {
  if (!prompt_fits(spec.prompt, spec.cloud))
    co_return err::invalid("the first message is too long to start a session with (at most 128 KiB)");
  if (uses_persona(spec) && !persona_fits(*spec.persona))
    co_return err::invalid("instructions are limited to 20,000 characters");
  const auto id = util::new_uuid();
  const auto prompt_file = launch_dir() / (id + ".prompt");
  const auto persona_file = launch_dir() / (id + ".prompt.persona");
  const auto script_file = launch_dir() / (id + ".sh");
  // The captured references stay valid because open_script is awaited in this function, which owns
  // what they point to.
  Files files = [&spec, &prompt_file, &persona_file, &script_file](const std::string& claude) {
    std::vector<ScriptFile> out{{prompt_file, spec.prompt}};
    if (uses_persona(spec)) out.push_back({persona_file, *spec.persona + "\n\n" + std::string(MEMORY_NOTE)});
    // The script must come last: open_script runs the last file in the tab.
    out.push_back({script_file, launch_script(spec, prompt_file, script_file, claude)});
    return out;
  };
  auto opened = co_await open_script(std::move(files));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Sessions started together in one folder are told apart by their process,
  // not by when they started: the listing matches the record by this pid.
  if (spec.name && *opened) {
    // opened holds an optional inside a result, so the second star reads the pid itself.
    auto mark = [name = *spec.name, pid = **opened] { spawn::mark_spawn(name, "pid", pid); };
    co_await runtime::blocking(std::move(mark));
  }
  co_return err::Result<void>{};
}

}  // namespace corvantis::launch
