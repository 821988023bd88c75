#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Premade agents (personas): the built-ins overlaid by the saved files.
namespace presets {

struct Preset {
  std::string name;
  std::string role;
  std::string model;
  std::string effort;
  std::string persona;
  bool builtin = false;
  bool edited = false;
};

// The full list: built-ins overlaid by the persona files.
std::vector<Preset> all();

// The first preset whose name equals `name` exactly, or none.
std::optional<Preset> named(std::string_view name);

}  // namespace presets
