/*
 * Converts the settings state to and from JSON text and loads it from disk; a load reads, checks
 * the encoding, then parses, and stops at the first failure.
 */
#include "core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/util.hpp"

namespace corvantis::settings {
namespace {

// The operator's own Cyrus agent server, shipped with the default workspace.
constexpr const char* kDefaultCyrus = "https://cyrus.quenmarle.dev";

}  // namespace

std::string to_file(const State& s) {
  return util::dump_pretty(to_json(s));
}

std::expected<State, std::string> parse(std::string_view text) {
  return json_read::from_text<State>(text);
}

std::filesystem::path state_path() {
  return util::home() / ".corvantis" / "state.json";
}

State default_state() {
  State s;
  // Repeats the id of the workspace added below, not its name; change both together.
  s.active = "personal";
  s.workspaces.push_back(Workspace{.id = "personal", .name = "Quenmarle", .hue = 185, .cyrus = {kDefaultCyrus}});
  return s;
}

err::Result<State> load_state() {
  auto text = files::read_file(state_path());
  if (!text) {
    // Only a missing file gives the defaults; after any other read error, such as denied
    // permission, they would hide settings that still exist.
    if (text.error() == std::errc::no_such_file_or_directory) return default_state();
    return err::failed(text.error());
  }
  // Runs before parsing, so bad bytes are reported as such and not as corrupt JSON.
  if (!util::valid_utf8(*text)) return err::failed("stream did not contain valid UTF-8");
  auto s = parse(*text);
  if (!s) return err::failed("state.json is corrupt, not overwriting: " + s.error());
  return *s;
}

}  // namespace corvantis::settings
