#include "agents/presets.hpp"

// Placeholder until presets are built: no presets.
namespace presets {

std::vector<Preset> all() { return {}; }

std::optional<Preset> named(std::string_view name) {
  for (auto& p : all())
    if (p.name == name) return p;
  return std::nullopt;
}

}  // namespace presets
