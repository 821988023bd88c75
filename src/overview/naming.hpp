#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/util.hpp"

// Session titles: the titles file, session id → title record.
namespace naming {

// ~/.corvantis/session-titles.json
inline std::filesystem::path titles_path() {
  return util::data_dir() / "session-titles.json";
}

// The title shown for a session: the first non-empty text of the record's
// "rename", "human" and "label"; none without a record or such a text.
inline std::optional<std::string> title_of(const nlohmann::json& titles, std::string_view id) {
  if (!titles.is_object()) return std::nullopt;
  auto rec = titles.find(id);
  if (rec == titles.end() || !rec->is_object()) return std::nullopt;
  for (const char* key : {"rename", "human", "label"}) {
    auto v = rec->find(key);
    if (v != rec->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace naming
