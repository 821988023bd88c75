#include "core/settings.hpp"

#include "core/files.hpp"
#include "core/util.hpp"

namespace settings {

void read(json_read::Object& o, Workspace& w) {
  o.req("id", w.id);
  o.opt("team", w.team);
}

void read(json_read::Object& o, State& s) {
  o.req("active", s.active);
  o.req("workspaces", s.workspaces);
}

std::filesystem::path state_path() {
  return util::data_dir() / "state.json";
}

std::expected<State, http::Reply> load_state() {
  auto text = files::read_file(state_path());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory)
      return State{.active = "personal", .workspaces = {Workspace{.id = "personal"}}};
    return std::unexpected(http::err500(text.error()));
  }
  auto s = json_read::from_text<State>(*text);
  if (!s) return std::unexpected(http::err500("state.json is corrupt, not overwriting: " + s.error()));
  return *s;
}

}  // namespace settings
