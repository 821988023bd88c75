#include "services/gitstate.hpp"

#include <algorithm>

namespace gitstate {
namespace {

bool valid_part(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

bool valid_repo(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return valid_part(text.substr(0, slash)) && valid_part(text.substr(slash + 1));
}

}  // namespace gitstate
