#include "core/json_read.hpp"

#include <set>

namespace json_read {
namespace {

struct Duplicate {
  std::string key;
};

}  // namespace

std::expected<nlohmann::json, ParseError> parse(std::string_view text, bool reject_duplicates) {
  try {
    if (!reject_duplicates) return nlohmann::json::parse(text.begin(), text.end());
    std::vector<std::set<std::string>> seen;
    auto cb = [&seen](int, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
      using E = nlohmann::json::parse_event_t;
      if (ev == E::object_start) {
        seen.emplace_back();
      } else if (ev == E::object_end) {
        if (!seen.empty()) seen.pop_back();
      } else if (ev == E::key && !seen.empty()) {
        if (!seen.back().insert(v.get<std::string>()).second) throw Duplicate{v.get<std::string>()};
      }
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const Duplicate& d) {
    return std::unexpected(ParseError{true, "duplicate field `" + d.key + "`"});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ParseError{false, e.what()});
  }
}

std::string kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void fail_type(const nlohmann::json& j, std::string_view expected) {
  throw Error("invalid type: " + kind(j) + ", expected " + std::string(expected));
}

}  // namespace json_read
