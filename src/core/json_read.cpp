#include "core/json_read.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "core/json_fast.hpp"
#include "core/json_scan.hpp"
#include "core/os.hpp"

namespace corvantis::json_read {
namespace {

struct Duplicate {
  std::string key;
};

constexpr std::string_view kTooDeep = "nesting deeper than 512 levels";
static_assert(kMaxDepth == 512, "the message names the limit");
static_assert(kReadAhead >= simdjson::SIMDJSON_PADDING, "the fast reader reads this far past a text");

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

namespace {

using simdjson::ondemand::json_type;

std::optional<std::size_t> unescape_in_place(char* p, std::size_t n);

// One pass of the fast reader over a text: it accepts only what the exact
// reader below accepts with the same value, and gives up (nullopt) on
// anything else (an error, a duplicate key, deep nesting, or a form it reads
// differently), leaving the exact reader to decide and to describe. With
// `out` null it only checks.
class Walk {
 public:
  // Strings of `long_from` bytes or more of the text at `base` are left
  // where they stand, recorded in `left`.
  struct Leave {
    const char* base;
    std::size_t long_from;
    std::vector<InPlace::Left>* left;
  };
  explicit Walk(bool reject_duplicates, const Leave* leave = nullptr)
      : reject_duplicates_(reject_duplicates), leave_(leave) {}

  template <class V>
  bool value(V& v, std::size_t depth, nlohmann::json* out) {
    json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
      case json_type::array:
        return array(v, depth + 1, out);
      case json_type::object:
        return object(v, depth + 1, out);
      case json_type::number:
        return number(v, out);
      case json_type::string: {
        if (out && leave_ && leave(v, *out)) return true;
        if (out) {
          if (const auto direct = decode_direct(v, *out)) return *direct;
        }
        std::string_view s;
        if (v.get_string().get(s)) return false;
        if (out) {
          // A string of many MB (a pasted image) is filled on huge pages.
          // (The size given to the lambda may be the grown capacity, not
          // the size asked for: the library of g++ 12 passes that.)
          std::string copy;
          copy.resize_and_overwrite(s.size(), [s](char* p, std::size_t) {
            os::advise_huge(p, s.size());
            std::memcpy(p, s.data(), s.size());
            return s.size();
          });
          *out = std::move(copy);
        }
        return true;
      }
      case json_type::boolean: {
        bool b = false;
        if (v.get_bool().get(b)) return false;
        if (out) *out = b;
        return true;
      }
      case json_type::null: {
        bool null = false;
        if (v.is_null().get(null) || !null) return false;
        if (out) *out = nullptr;
        return true;
      }
    }
    return false;
  }

 private:
  static std::string_view token_of(simdjson::ondemand::value& v) { return v.raw_json_token(); }
  static std::string_view token_of(simdjson::ondemand::document& d) {
    std::string_view token;
    return d.raw_json_token().get(token) ? std::string_view() : token;
  }

  // A long string is recorded, and its value is an empty stand-in (whose
  // string the library keeps at one address however the value moves);
  // false for one read as usual.
  template <class V>
  bool leave(V& v, nlohmann::json& out) {
    const auto raw = long_raw(v, leave_->long_from);
    if (!raw) return false;
    out = std::string();
    leave_->left->push_back(
        {out.get_ptr<const std::string*>(), static_cast<std::size_t>(raw->data() - leave_->base), raw->size(), {}});
    return true;
  }

  // What stands between the quotes of a string of `long_from` bytes or
  // more, the reader moved past it undecoded; nothing for a shorter one.
  template <class V>
  static std::optional<std::string_view> long_raw(V& v, std::size_t long_from) {
    // The token runs from the opening quote to the next token: the closing
    // quote is its last.
    const std::string_view token = token_of(v);
    if (token.size() < long_from) return std::nullopt;
    const auto close = token.rfind('"');
    simdjson::ondemand::raw_json_string raw;
    if (close == 0 || close == std::string_view::npos || v.get_raw_json_string().get(raw)) return std::nullopt;
    return token.substr(1, close - 1);
  }

  // A long string is decoded from the text straight into its value, not by
  // way of the parser's string buffer, which would hold a second copy while
  // it is read (a held prompt's input of MB, many at once). Nothing for a
  // short string; else whether it decoded.
  template <class V>
  static std::optional<bool> decode_direct(V& v, nlohmann::json& out) {
    const auto raw = long_raw(v, kDirect);
    if (!raw) return std::nullopt;
    std::optional<std::size_t> size;
    std::string decoded;
    // The library has checked the whole text for sound UTF-8 and control
    // characters in strings; the escapes are checked as they are decoded.
    decoded.resize_and_overwrite(raw->size(), [&](char* p, std::size_t) {
      os::advise_huge(p, raw->size());
      std::memcpy(p, raw->data(), raw->size());
      size = unescape_in_place(p, raw->size());
      return size.value_or(0);
    });
    if (!size) return false;
    out = std::move(decoded);
    return true;
  }
  static constexpr std::size_t kDirect = 64 * 1024;

  template <class V>
  bool array(V& v, std::size_t depth, nlohmann::json* out) {
    if (depth > kMaxDepth) return false;
    simdjson::ondemand::array items;
    if (v.get_array().get(items)) return false;
    if (out) *out = nlohmann::json::array();
    for (auto item : items) {
      simdjson::ondemand::value element;
      if (item.get(element)) return false;
      if (!out) {
        if (!value(element, depth, nullptr)) return false;
        continue;
      }
      auto& slot = out->get_ref<nlohmann::json::array_t&>().emplace_back();
      if (!value(element, depth, &slot)) return false;
    }
    return true;
  }

  template <class V>
  bool object(V& v, std::size_t depth, nlohmann::json* out) {
    if (depth > kMaxDepth) return false;
    simdjson::ondemand::object members;
    if (v.get_object().get(members)) return false;
    if (out) *out = nlohmann::json::object();
    // Indexed anew each time: a deeper object may grow the outer vector.
    if (keys_.size() < depth) keys_.resize(depth);
    keys_[depth - 1].clear();
    for (auto field : members) {
      std::string_view key;
      if (field.error() || field.unescaped_key().get(key)) return false;
      simdjson::ondemand::value member;
      if (field.value().get(member)) return false;
      if (!out) {
        if (reject_duplicates_) keys_[depth - 1].push_back(key);
        if (!value(member, depth, nullptr)) return false;
        continue;
      }
      auto& map = out->get_ref<nlohmann::json::object_t&>();
      auto [slot, fresh] = map.try_emplace(std::string(key));
      // With strings left in place, a value given up for a later one would
      // leave a record behind: that form is left to the exact reader.
      if (!fresh && (reject_duplicates_ || leave_)) return false;
      // A key given twice keeps its last value, as the exact reader does.
      if (!value(member, depth, &slot->second)) return false;
    }
    if (!out && reject_duplicates_) {
      auto& keys = keys_[depth - 1];
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    }
    return true;
  }

  // Integers keep the exact reader's kinds: unsigned unless negative; one
  // outside 64 bits is left to it.
  template <class V>
  static bool number(V& v, nlohmann::json* out) {
    const std::string_view token = v.raw_json_token();
    if (token.find_first_of(".eE") != std::string_view::npos) {
      double d = 0;
      if (v.get_double().get(d)) return false;
      if (out) *out = d;
    } else if (token.starts_with('-')) {
      std::int64_t i = 0;
      if (v.get_int64().get(i)) return false;
      if (out) *out = i;
    } else {
      std::uint64_t u = 0;
      if (v.get_uint64().get(u)) return false;
      if (out) *out = u;
    }
    return true;
  }

  bool reject_duplicates_;
  const Leave* leave_;
  // The keys of the open object at each depth, kept between objects.
  std::vector<std::vector<std::string_view>> keys_;
};

// The fast reader: the whole text read once; nullopt when it is not sure.
// `capacity` is how many bytes may be read from the text's start.
std::optional<nlohmann::json> fast(std::string_view text, std::size_t capacity, Walk& walk, bool build) {
  simdjson::padded_string copy;
  const auto padded = json_fast::padded(text, capacity, copy);
  json_fast::Lease parser(text.size());
  simdjson::ondemand::document doc;
  if (parser->iterate(padded).get(doc)) return std::nullopt;
  // A scalar alone is left to the exact reader: this one reads past the end
  // of a bare number or word (1x, 184467440737095510616).
  json_type type;
  if (doc.type().get(type) || (type != json_type::array && type != json_type::object)) return std::nullopt;
  nlohmann::json out;
  if (!walk.value(doc, 0, build ? &out : nullptr)) return std::nullopt;
  // Anything after the value is an error the exact reader describes.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return out;
}
std::optional<nlohmann::json> fast(std::string_view text, std::size_t capacity, bool reject_duplicates, bool build) {
  Walk walk(reject_duplicates);
  return fast(text, capacity, walk, build);
}

// Decodes the raw JSON string [p, p + n) (what stands between its quotes,
// already known to hold no unescaped control character and only sound
// UTF-8) where it stands: its decoded length, or nothing when an escape is
// not sound. A decoded escape is never longer than its raw form, so what
// is written never overtakes what is still to be read.
std::optional<std::size_t> unescape_in_place(char* p, std::size_t n) {
  using json_scan::detail::hex4;
  char* out = p;
  const char* in = p;
  const char* const end = p + n;
  const auto* const uend = reinterpret_cast<const unsigned char*>(end);
  for (;;) {
    const auto* slash = static_cast<const char*>(std::memchr(in, '\\', static_cast<std::size_t>(end - in)));
    const char* stop = slash ? slash : end;
    if (out != in) std::memmove(out, in, static_cast<std::size_t>(stop - in));
    out += stop - in;
    if (!slash) return static_cast<std::size_t>(out - p);
    in = slash + 1;
    if (in == end) return std::nullopt;
    switch (*in++) {
      case '"':
        *out++ = '"';
        continue;
      case '\\':
        *out++ = '\\';
        continue;
      case '/':
        *out++ = '/';
        continue;
      case 'b':
        *out++ = '\b';
        continue;
      case 'f':
        *out++ = '\f';
        continue;
      case 'n':
        *out++ = '\n';
        continue;
      case 'r':
        *out++ = '\r';
        continue;
      case 't':
        *out++ = '\t';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    long cp = hex4(reinterpret_cast<const unsigned char*>(in), uend);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return std::nullopt;
    in += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end - in < 6 || in[0] != '\\' || in[1] != 'u') return std::nullopt;
      const long low = hex4(reinterpret_cast<const unsigned char*>(in + 2), uend);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      in += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    auto put = [&](long byte) { *out++ = static_cast<char>(byte); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6);
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | cp >> 12);
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | cp >> 18);
      put(0x80 | (cp >> 12 & 0x3F));
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
}

// The exact reader's check without building a value: it stops at the first
// error or duplicate key, in text order, as the reader that builds does.
struct Check {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool reject_duplicates;
  std::vector<std::set<std::string>> seen;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (reject_duplicates) seen.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (reject_duplicates && !seen.back().insert(k).second) throw Duplicate{k};
    return true;
  }
  bool end_object() {
    if (reject_duplicates) seen.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }
};

// What the exact reader finds wrong with a text, if anything.
std::optional<ParseError> exact_check(std::string_view text, bool reject_duplicates) {
  if (too_deep(text)) return ParseError{false, std::string(kTooDeep)};
  try {
    Check check{reject_duplicates, {}};
    nlohmann::json::sax_parse(text.begin(), text.end(), &check);
    return std::nullopt;
  } catch (const Duplicate& d) {
    return ParseError{true, "duplicate field `" + d.key + "`"};
  } catch (const nlohmann::json::exception& e) {
    return ParseError{false, describe(e)};
  }
}

// The scan's duplicate-key check: the names of each open object, sorted and
// compared when it closes. A key given twice makes the scan give up, and the
// exact reader names it.
class Keys {
 public:
  explicit Keys(bool reject_duplicates) : on_(reject_duplicates) {}
  bool open(bool object) {
    ++depth_;
    if (on_ && object) {
      if (keys_.size() < depth_) keys_.resize(depth_);
      keys_[depth_ - 1].clear();
    }
    return true;
  }
  bool close(bool object) {
    if (on_ && object) {
      auto& keys = keys_[depth_ - 1];
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    }
    --depth_;
    return true;
  }
  bool key(std::string_view k) {
    if (on_) keys_[depth_ - 1].push_back(k);
    return true;
  }
  bool string(std::string_view, std::size_t, bool) { return true; }
  bool number(std::string_view) { return true; }
  bool literal(char) { return true; }

 private:
  bool on_;
  std::size_t depth_ = 0;
  std::vector<std::vector<std::string_view>> keys_;
};

}  // namespace

static_assert(json_scan::kMaxDepth == kMaxDepth, "the scan gives up where the readers refuse");

std::expected<void, ParseError> check(const std::string& text, bool reject_duplicates) {
  // The scan first: it takes no memory per token, which matters for a large
  // text of small values; the fast reader next, for what it left.
  if (Keys keys(reject_duplicates); json_scan::scan(text, keys)) return {};
  if (fast(text, text.capacity(), reject_duplicates, false)) return {};
  if (auto e = exact_check(text, reject_duplicates)) return std::unexpected(std::move(*e));
  return {};
}

std::expected<nlohmann::json, ParseError> parse(std::string_view text, bool reject_duplicates) {
  return parse(text, text.size(), reject_duplicates);
}

std::expected<nlohmann::json, ParseError> parse(std::string_view text, std::size_t readable, bool reject_duplicates) {
  if (auto j = fast(text, readable, reject_duplicates, true)) return std::move(*j);
  if (auto e = exact_check(text, reject_duplicates)) return std::unexpected(std::move(*e));
  // Sound, but in a form the fast reader leaves alone (a number beyond 64
  // bits, a byte-order mark, a NUL ending the text).
  return nlohmann::json::parse(text.begin(), text.end());
}

nlohmann::json parse_or_discard(std::string_view text) {
  return parse_or_discard(text, text.size());
}

nlohmann::json parse_or_discard(std::string_view text, std::size_t readable) {
  if (auto j = fast(text, readable, false, true)) return std::move(*j);
  if (too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

InPlace::InPlace(std::span<char> text, std::size_t readable, std::size_t long_from, const BeforeRewrite& before) {
  const std::string_view view(text.data(), text.size());
  if (readable >= text.size() + kReadAhead) {
    const Walk::Leave leave{text.data(), long_from, &left_};
    Walk walk(false, &leave);
    if (auto j = fast(view, readable, walk, true)) {
      value_ = std::move(*j);
      if (before) before(left_);
      std::ranges::sort(left_, {}, &Left::stand_in);
      if (decode(text.data())) return;
      // An escape no reader takes: the text is not JSON.
      rewrote_ = true;
      value_ = nlohmann::json(nlohmann::json::value_t::discarded);
      left_.clear();
      return;
    }
    left_.clear();
  }
  if (before) before({});
  value_ = parse_or_discard(view, readable);
}

bool InPlace::decode(char* text) {
  for (auto& l : left_) {
    const auto size = unescape_in_place(text + l.at, l.raw_size);
    if (!size) return false;
    l.text = std::string_view(text + l.at, *size);
  }
  return true;
}

const InPlace::Left* InPlace::find(const nlohmann::json& string) const {
  if (left_.empty() || !string.is_string()) return nullptr;
  const auto* s = string.get_ptr<const std::string*>();
  const auto it = std::ranges::lower_bound(left_, s, {}, &Left::stand_in);
  return it != left_.end() && it->stand_in == s ? &*it : nullptr;
}

std::string_view InPlace::text_of(const nlohmann::json& string) const {
  if (const auto* l = find(string)) return l->text;
  return string.is_string() ? std::string_view(string.get_ref<const std::string&>()) : std::string_view();
}

nlohmann::json InPlace::copied() const {
  auto out = value_;
  if (left_.empty()) return out;
  // The copy's strings are new: each is matched to the value's by its place.
  auto fill = [&](auto& self, const nlohmann::json& from, nlohmann::json& to) -> void {
    if (from.is_string()) {
      if (const auto* l = find(from)) to = std::string(l->text);
    } else if (from.is_array()) {
      for (std::size_t i = 0; i < from.size(); ++i) self(self, from[i], to[i]);
    } else if (from.is_object()) {
      for (auto it = from.begin(); it != from.end(); ++it) self(self, it.value(), to[it.key()]);
    }
  };
  fill(fill, value_, out);
  return out;
}

bool InPlace::left(const nlohmann::json& string) const {
  return find(string) != nullptr;
}

bool InPlace::again(std::span<char> text) {
  for (const auto& l : left_)
    if (l.at + l.raw_size > text.size()) return false;
  if (decode(text.data())) return true;
  value_ = nlohmann::json(nlohmann::json::value_t::discarded);
  left_.clear();
  return false;
}

void InPlace::keep(const char* key) {
  if (!value_.is_object()) return;
  const auto member = value_.find(key);
  if (member == value_.end()) return;
  const auto* l = find(*member);
  if (!l) return;
  std::string copy(l->text);
  left_.erase(left_.begin() + (l - left_.data()));
  *member = std::move(copy);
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

}  // namespace corvantis::json_read
