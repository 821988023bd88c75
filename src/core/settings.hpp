#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/described.hpp"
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

  static constexpr std::array field_rules{
      described::Field{"filters", described::opt},
      described::Field{"cyrus", described::opt},
      described::Field{"folder", described::opt | described::omit_null},
      described::Field{"repos", described::opt},
      described::Field{"gemini_key", described::opt | described::omit_null},
      described::Field{"team", described::opt | described::omit_empty},
  };
};
BOOST_DESCRIBE_STRUCT(Workspace, (), (id, name, hue, filters, cyrus, folder, repos, gemini_key, team))

struct State {
  std::string active;
  std::vector<Workspace> workspaces;
  std::vector<std::string> calendars;
  std::optional<std::string> linear_key;
  bool agent_chat = true;
  bool whatsapp = false;

  static constexpr std::array field_rules{
      described::Field{"calendars", described::opt},
      described::Field{"linear_key", described::opt | described::omit_null},
      described::Field{"agent_chat", described::opt},
      described::Field{"whatsapp", described::opt},
  };
};
BOOST_DESCRIBE_STRUCT(State, (), (active, workspaces, calendars, linear_key, agent_chat, whatsapp))

// The record in its declared key order (settings::to_json).
using described::to_json;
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
