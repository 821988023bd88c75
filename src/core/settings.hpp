#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"

// The operator's settings record, ~/.corvantis/state.json. Only the state
// route writes it; everything else reads it afresh through load_state.
namespace corvantis::settings {

struct Workspace {
  std::string id;
  std::string name;
  std::uint16_t hue = 0;
  std::vector<std::string> filters;
  std::vector<std::string> cyrus;
  std::optional<std::string> folder;
  std::vector<std::string> repos;
  std::optional<std::string> gemini_key;
  std::vector<std::string> team;
};

struct State {
  std::string active;
  std::vector<Workspace> workspaces;
  std::vector<std::string> calendars;
  std::optional<std::string> linear_key;
  bool agent_chat = true;
  bool whatsapp = false;
};

// Strict reading: wrong types, nulls in required fields and missing required
// keys refuse the record; unknown keys are dropped.
void read(json_read::Object& o, Workspace& w);
void read(json_read::Object& o, State& s);

// The record in its declared key order, optional members only when set.
nlohmann::ordered_json to_json(const State& s);
// The file's form: indented by two spaces, no final line feed.
std::string to_file(const State& s);

// The record in the text, or the reader's message (duplicate keys refused).
std::expected<State, std::string> parse(std::string_view text);

std::filesystem::path state_path();

// What the dashboard starts with when there is no file yet.
State default_state();

// The record; the default when the file is missing; a failure when it cannot be
// read or is corrupt (a corrupt file is never overwritten by a reader).
err::Result<State> load_state();

}  // namespace corvantis::settings
