#pragma once
#include <span>
#include <string_view>

// The files of ui/, embedded into the executable at build time.
namespace corvantis::assets {

struct Asset {
  std::string_view name;  // path relative to ui/, "/"-separated
  std::string_view bytes;
};

std::span<const Asset> all();

// The embedded file of that name, or nullptr.
const Asset* find(std::string_view name);

}  // namespace corvantis::assets
