/*
 * Finds an embedded file by exact name, scanning the table in order.
 */
#include "web/assets.hpp"

namespace corvantis::assets {

const Asset* find(std::string_view name) {
  for (const auto& a : all())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace corvantis::assets
