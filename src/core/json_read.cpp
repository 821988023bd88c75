#include "core/json_read.hpp"

#include <set>

namespace json_read {
namespace {

struct Duplicate {
  std::string key;
};

constexpr std::string_view kTooDeep = "nesting deeper than 512 levels";
static_assert(kMaxDepth == 512, "the message names the limit");

// The reader's own description, without the library's tag in front
// ("[json.exception.parse_error.101] ") and without the excerpt of the text
// it quotes ("; last read: '…'", "parsing '…'"): the text may be a secret
// (a credentials file cut short) and is shown in replies and logs. Line and
// column stay, and so does what was expected.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
    what.remove_prefix(tag + 2);
  std::string out;
  if (auto excerpt = what.find("; last read: '"); excerpt != std::string_view::npos) {
    out = what.substr(0, excerpt);
    // What follows the excerpt is one of the reader's token names, never text
    // from the input.
    constexpr std::string_view kExpected[] = {"; expected <uninitialized>",
                                              "; expected true literal",
                                              "; expected false literal",
                                              "; expected null literal",
                                              "; expected string literal",
                                              "; expected number literal",
                                              "; expected '['",
                                              "; expected '{'",
                                              "; expected ']'",
                                              "; expected '}'",
                                              "; expected ':'",
                                              "; expected ','",
                                              "; expected <parse error>",
                                              "; expected end of input",
                                              "; expected '[', '{', or a literal",
                                              "; expected unknown token"};
    for (auto tail : kExpected)
      if (what.ends_with(tail)) out += tail;
    return out;
  }
  // A number too large for any type names it between quotes.
  constexpr std::string_view kOverflow = "number overflow parsing";
  if (what.starts_with(kOverflow)) return std::string(kOverflow);
  return std::string(what);
}

}  // namespace

bool too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::expected<nlohmann::json, ParseError> parse(std::string_view text, bool reject_duplicates) {
  if (too_deep(text)) return std::unexpected(ParseError{false, std::string(kTooDeep)});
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
    return std::unexpected(ParseError{false, describe(e)});
  }
}

nlohmann::json parse_or_discard(std::string_view text) {
  if (too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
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
