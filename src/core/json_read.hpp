#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/described.hpp"

// Strict reading of JSON into typed records: a value of the wrong type, a
// null where a value is required or a key given twice refuses the record;
// unknown keys are dropped.
//
// A record is read from its description (core/described.hpp): its members
// in listed order, each required unless its rule says `opt`.
namespace corvantis::json_read {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ParseError {
  bool duplicate = false;  // a key given twice: a shape error, not a syntax one
  std::string message;
};

// The deepest nesting of arrays and objects any reader accepts. No record of
// ours comes near it; deeper values would exhaust the stack when they are
// copied or written out, so they are refused as they are read.
inline constexpr std::size_t kMaxDepth = 512;

// Whether the arrays and objects of a JSON text nest deeper than kMaxDepth.
// Only brackets outside strings count; the text need not be valid JSON.
bool too_deep(std::string_view text);

// Parses one JSON value (trailing text is an error, and so is nesting deeper
// than kMaxDepth). With reject_duplicates, a key given twice in one object
// is an error too.
std::expected<nlohmann::json, ParseError> parse(std::string_view text, bool reject_duplicates);
// The same for a text followed by readable bytes up to `readable` bytes from
// its start (a request body with spare capacity): read where it stands, not
// copied, when they reach kReadAhead past its end.
std::expected<nlohmann::json, ParseError> parse(std::string_view text, std::size_t readable, bool reject_duplicates);

// The checks of parse() without building the value: for a text whose value
// is looked at only in part, or not at all when a size alone decides.
// A string with this much spare capacity past its end is read without a copy.
inline constexpr std::size_t kReadAhead = 64;
std::expected<void, ParseError> check(const std::string& text, bool reject_duplicates);

// For readers that skip what they cannot read: the value, or a discarded
// value (is_discarded()) for text that does not parse or nests too deep.
nlohmann::json parse_or_discard(std::string_view text);
// The same for a text followed by readable bytes up to `readable` bytes
// from its start (a line within a larger buffer): read where it stands when
// they reach kReadAhead past its end.
nlohmann::json parse_or_discard(std::string_view text, std::size_t readable);

// A text of many MB read where it stands (a pasted image or file makes a
// transcript line that long): its strings of `long_from` bytes or more are
// not copied into the value, which would double the memory the text takes
// and make fresh pages cost more than the read. Each is decoded in place in
// the text, which the read rewrites there, and the value holds an empty
// string standing for it; `text_of` gives its text. The value is what
// parse_or_discard gives, but for those strings.
class InPlace {
 public:
  InPlace() = default;
  explicit InPlace(nlohmann::json value) : value_(std::move(value)) {}
  // A string left in the text (the reader's record).
  struct Left {
    const std::string* stand_in;
    std::size_t at, raw_size;  // the raw string between its quotes, from the text's start
    std::string_view text;
  };
  // Told which strings are left, before any byte of the text is rewritten
  // (none when the text is read as parse_or_discard reads it).
  using BeforeRewrite = std::function<void(std::span<const Left>)>;

  // `readable`: how many bytes from the text's start may be read. With less
  // than kReadAhead past its end, or in a form only the exact reader reads,
  // the text is read as parse_or_discard reads it, and nothing is left in it.
  InPlace(std::span<char> text, std::size_t readable, std::size_t long_from, const BeforeRewrite& before = nullptr);

  const nlohmann::json& value() const { return value_; }
  // A string's text, where it stands for one left in the text.
  std::string_view text_of(const nlohmann::json& string) const;
  // The value with the strings left in the text copied into it: what
  // parse_or_discard gives.
  nlohmann::json copied() const;
  // Whether `string` stands for a string left in the text.
  bool left(const nlohmann::json& string) const;
  // The same strings again in a fresh copy of the text's bytes (read anew
  // into another place): false when they no longer decode.
  bool again(std::span<char> text);
  // Makes the member `key` of the value, when it is a string left in the
  // text, a copy of its own: for a member used once the text is gone.
  void keep(const char* key);
  // Whether a failed read wrote in the text (only an escape that is not
  // sound, in a text otherwise sound, does so).
  bool rewrote() const { return rewrote_; }

 private:
  const Left* find(const nlohmann::json& string) const;
  bool decode(char* text);

  nlohmann::json value_{nlohmann::json::value_t::discarded};
  std::vector<Left> left_;  // sorted by stand_in
  bool rewrote_ = false;
};

// "string", "integer", … for messages.
std::string kind(const nlohmann::json& j);
[[noreturn]] void fail_type(const nlohmann::json& j, std::string_view expected);

class Object;

template <class T>
void get(const nlohmann::json& j, T& out);

// A record that may also be sent as an array of its members' values, in
// listed order, declares `static constexpr bool positional
// = true;`.
template <class T>
constexpr bool positional = requires {
  requires T::positional;
};

class Object {
 public:
  explicit Object(const nlohmann::json& j, bool allow_array = false) : j_(j), array_(allow_array && j.is_array()) {
    if (!j.is_object() && !array_) fail_type(j, "an object");
  }
  // A member that must be present (null only when T is optional).
  template <class T>
  void req(const char* key, T& out) {
    auto* v = next(key);
    if (!v) throw Error(std::string("missing field `") + key + "`");
    at(key, *v, out);
  }
  // A member that may be absent; absent keeps out's default. Null is read as
  // absent only when T is optional (then it becomes nullopt).
  template <class T>
  void opt(const char* key, T& out) {
    if (auto* v = next(key)) at(key, *v, out);
  }
  const nlohmann::json& raw() const { return j_; }
  // An array form must hold no more values than the record has members.
  void finish() const {
    if (array_ && used_ < j_.size())
      throw Error("invalid length " + std::to_string(j_.size()) + ", expected at most " + std::to_string(used_) +
                  " elements");
  }

 private:
  const nlohmann::json* next(const char* key) {
    if (array_) return used_ < j_.size() ? &j_[used_++] : nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  template <class T>
  void at(const char* key, const nlohmann::json& v, T& out) {
    try {
      get(v, out);
    } catch (const Error& e) {
      throw Error(std::string("`") + key + "`: " + e.what());
    }
  }
  const nlohmann::json& j_;
  bool array_ = false;
  std::size_t used_ = 0;
};

template <class T>
void get(const nlohmann::json& j, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = nlohmann::ordered_json::parse(j.dump());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) fail_type(j, "a string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) fail_type(j, "a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) fail_type(j, "an integer");
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw Error("invalid value: integer out of range");
      out = static_cast<T>(v);
    } else {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) throw Error("invalid value: integer out of range");
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          throw Error("invalid value: integer out of range");
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          throw Error("invalid value: integer out of range");
      }
      out = static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) fail_type(j, "a number");
    out = j.get<T>();
  } else if constexpr (described::is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      get(j, v);
      out = std::move(v);
    }
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(typename T::value_type{});
                       }) {
    if (!j.is_array()) fail_type(j, "a sequence");
    out.clear();
    std::size_t i = 0;
    for (const auto& item : j) {
      typename T::value_type v{};
      try {
        get(item, v);
      } catch (const Error& e) {
        throw Error("[" + std::to_string(i) + "]: " + e.what());
      }
      out.push_back(std::move(v));
      ++i;
    }
  } else if constexpr (requires {
                         typename T::mapped_type;
                         out.emplace(std::string{}, typename T::mapped_type{});
                       }) {
    if (!j.is_object()) fail_type(j, "a map");
    out.clear();
    for (const auto& [k, item] : j.items()) {
      typename T::mapped_type v{};
      try {
        get(item, v);
      } catch (const Error& e) {
        throw Error("`" + k + "`: " + e.what());
      }
      out.insert_or_assign(k, std::move(v));
    }
  } else {
    static_assert(described::Described<T>, "a record is read from its BOOST_DESCRIBE_STRUCT list");
    Object o(j, positional<T>);
    described::each(out, [&](const char* key, described::Rule rules, auto& m) {
      if (rules & described::opt)
        o.opt(key, m);
      else
        o.req(key, m);
    });
    o.finish();
  }
}

// Values that hold JSON as it is need no duplicate check.
template <class T>
constexpr bool is_json_value = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::vector<nlohmann::json>> ||
                               std::is_same_v<T, std::map<std::string, nlohmann::json>>;

// Converts, giving the error text on failure.
template <class T>
std::optional<std::string> convert(const nlohmann::json& j, T& out) {
  try {
    get(j, out);
    return std::nullopt;
  } catch (const Error& e) {
    return std::string(e.what());
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
}

// Parses and converts in one step, duplicate keys refused for records.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  auto parsed = parse(text, !is_json_value<T>);
  if (!parsed) return std::unexpected(parsed.error().message);
  T out{};
  if (auto e = convert(*parsed, out)) return std::unexpected(*e);
  return out;
}

}  // namespace corvantis::json_read
