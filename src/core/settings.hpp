#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/http/reply.hpp"
#include "core/json_read.hpp"

// Stand-in for the settings record until its module lands: only the fields
// that the presets and the page state read.
namespace settings {

struct Workspace {
  std::string id;
  std::vector<std::string> team;
};

struct State {
  std::string active;
  std::vector<Workspace> workspaces;
};

void read(json_read::Object& o, Workspace& w);
void read(json_read::Object& o, State& s);

std::filesystem::path state_path();

// The settings, the default record when the file is missing, or the error
// reply (500) when it cannot be read or does not parse.
std::expected<State, http::Reply> load_state();

}  // namespace settings
