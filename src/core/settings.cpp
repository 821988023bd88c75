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

void read(json_read::Object& o, Workspace& w) {
  o.req("id", w.id);
  o.req("name", w.name);
  o.req("hue", w.hue);
  o.opt("filters", w.filters);
  o.opt("cyrus", w.cyrus);
  o.opt("folder", w.folder);
  o.opt("repos", w.repos);
  o.opt("gemini_key", w.gemini_key);
  o.opt("team", w.team);
}

void read(json_read::Object& o, State& s) {
  o.req("active", s.active);
  o.req("workspaces", s.workspaces);
  o.opt("calendars", s.calendars);
  o.opt("linear_key", s.linear_key);
  o.opt("agent_chat", s.agent_chat);
  o.opt("whatsapp", s.whatsapp);
}

nlohmann::ordered_json to_json(const State& s) {
  nlohmann::ordered_json spaces = nlohmann::ordered_json::array();
  for (const auto& w : s.workspaces) {
    nlohmann::ordered_json j;
    j["id"] = w.id;
    j["name"] = w.name;
    j["hue"] = w.hue;
    j["filters"] = w.filters;
    j["cyrus"] = w.cyrus;
    if (w.folder) j["folder"] = *w.folder;
    j["repos"] = w.repos;
    if (w.gemini_key) j["gemini_key"] = *w.gemini_key;
    if (!w.team.empty()) j["team"] = w.team;
    spaces.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["active"] = s.active;
  j["workspaces"] = std::move(spaces);
  j["calendars"] = s.calendars;
  if (s.linear_key) j["linear_key"] = *s.linear_key;
  j["agent_chat"] = s.agent_chat;
  j["whatsapp"] = s.whatsapp;
  return j;
}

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
  s.active = "personal";
  s.workspaces.push_back(Workspace{.id = "personal", .name = "Quenmarle", .hue = 185, .cyrus = {kDefaultCyrus}});
  return s;
}

err::Result<State> load_state() {
  auto text = files::read_file(state_path());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return default_state();
    return err::failed(text.error());
  }
  if (!util::valid_utf8(*text)) return err::failed("stream did not contain valid UTF-8");
  auto s = parse(*text);
  if (!s) return err::failed("state.json is corrupt, not overwriting: " + s.error());
  return *s;
}

}  // namespace corvantis::settings
