#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include "core/json_scan.hpp"

using namespace corvantis;

namespace {

struct Inner {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (id))

struct Outer {
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::string> note;
  std::uint8_t small = 0;

  static constexpr std::array field_rules{described::Field{"counts", described::opt},
                                          described::Field{"note", described::opt},
                                          described::Field{"small", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Outer, (), (items, counts, note, small))

TEST(JsonRead, StrictRecords) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"items":[{"id":"a"}],"unknown":1})", true},
      {R"({"items":[],"note":null})", true},
      {R"({"items":[{"id":"a"}],"counts":{"x":1}})", true},
      {R"({"items":[{"id":5}]})", false},
      {R"({"items":[{}]})", false},
      {R"({"items":null})", false},
      {R"({"note":"x"})", false},
      {R"({"items":[],"counts":{"x":1.5}})", false},
      {R"({"items":[],"small":300})", false},
      {R"({"items":[],"small":-1})", false},
      {R"({"items":[{"id":"a","id":"b"}]})", false},
      {R"({"items":[]} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_read::from_text<Outer>(c.text).has_value(), c.ok) << c.text;
  auto err = json_read::from_text<Outer>(R"({"items":[{"id":5}]})").error();
  EXPECT_NE(err.find("items"), std::string::npos) << err;
  EXPECT_EQ(json_read::from_text<Outer>(R"({"items":[],"items":[]})").error(), "duplicate field `items`");
}

TEST(JsonRead, FreeFormValuesAcceptDuplicates) {
  EXPECT_TRUE(json_read::from_text<nlohmann::json>(R"({"a":1,"a":2})"));
}

TEST(JsonRead, NestingIsLimited) {
  auto nest = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nest(512, "[", "]"), true},
      {nest(513, "[", "]"), false},
      {nest(512, "{\"a\":", "}"), true},
      {nest(513, "{\"a\":", "}"), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      // Closing brackets do not let a later run go deeper.
      {"[" + nest(511, "[", "]") + "," + nest(511, "[", "]") + "]", true},
      {nest(300, "[", "]") + nest(300, "[", "]"), false},  // trailing text, not depth
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_read::parse(c.text, false).has_value(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(json_read::parse(c.text, true).has_value(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(!json_read::parse_or_discard(c.text).is_discarded(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(json_read::check(c.text, true).has_value(), c.ok) << c.text.substr(0, 40);
  }
  const auto deep = nest(100000, "[", "]");
  EXPECT_TRUE(json_read::too_deep(deep));
  auto r = json_read::parse(deep, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting deeper than 512 levels");
  EXPECT_TRUE(json_read::from_text<nlohmann::json>(deep).error() == "nesting deeper than 512 levels");
  // Syntax errors keep the reader's description, not the library's tag.
  EXPECT_EQ(json_read::parse("[1,", false).error().message.rfind("parse error at line 1, column 4: ", 0), 0u)
      << json_read::parse("[1,", false).error().message;
}

// The fast pass must give the library's own value and kind for every text it
// accepts, and leave every other text to the exact reader's description.
TEST(JsonRead, FastAndExactReadersAgree) {
  struct Case {
    std::string text;
    bool twice = false;  // a key given twice
  };
  const Case cases[] = {{"[1,-1,0,-0,18446744073709551615,-9223372036854775808,1.5,-0.0,1e5,1E-2,5e-324,1e-400]"},
                        // Numbers beyond 64 bits are floating point; a bare scalar too.
                        {"[18446744073709551616,-9223372036854775809,184467440737095510616]"},
                        {"184467440737095510616"},
                        {"-0"},
                        {"\"x\""},
                        {R"({"b":{"y":[],"x":{}},"a":"\u00e9\ud83d\ude00\n","c":[true,false,null]})"},
                        // A byte-order mark and a NUL ending the text are the library's own.
                        {"\xEF\xBB\xBF[1]"},
                        {std::string("[1]\0 trailing", 14)},
                        // Refused: trailing text, bad words, lone surrogates, control bytes,
                        // overflow, missing separators, invalid UTF-8.
                        {"[1] x"},
                        {"nullx"},
                        {"[nul]"},
                        {"[1,]"},
                        {"[1 2]"},
                        {R"({"a" 1})"},
                        {R"(["\udc00"])"},
                        {R"(["\ud800"])"},
                        {"[\"\x01\"]"},
                        {"[1e400]"},
                        {"[01]"},
                        {"[\"\xFF\"]"},
                        {""},
                        {" "},
                        // Keys given twice, also spelled differently, also before an error.
                        {R"({"a":1,"a":2})", true},
                        {R"({"\u0061":1,"a":2})", true},
                        {R"({"a":{"k":1,"k":2}})", true},
                        {R"({"a":1,"a":2,)", true}};
  for (const auto& c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(c.text + (strict ? " strict" : " loose"));
      auto got = json_read::parse(c.text, strict);
      const auto plain = nlohmann::json::parse(c.text.begin(), c.text.end(), nullptr, false);
      if (strict && c.twice) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().duplicate);
      } else if (plain.is_discarded()) {
        EXPECT_FALSE(got);
      } else {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->dump(), plain.dump());
        EXPECT_EQ(got->type(), plain.type());
      }
      auto checked = json_read::check(c.text, strict);
      EXPECT_EQ(checked.has_value(), got.has_value());
      if (!checked && !got) {
        EXPECT_EQ(checked.error().message, got.error().message);
        EXPECT_EQ(checked.error().duplicate, got.error().duplicate);
      }
    }
  }
  EXPECT_EQ(json_read::parse(R"({"a":{"k":1,"k":2}})", true).error().message, "duplicate field `k`");
  EXPECT_EQ(json_read::check(R"({"\u0061":1,"a":2})", true).error().message, "duplicate field `a`");
  EXPECT_EQ(json_read::parse("[1e400]", false).error().message, "number overflow parsing");
}

// A text read where it stands reads as the library does, its long strings
// given by text_of: whatever their escapes, wherever the library refuses,
// and when read anew from another copy of the same bytes.
TEST(JsonRead, AStringLeftInPlaceReadsAsTheLibraryReadsIt) {
  const std::string many = [] {
    std::string out = "[";
    for (int i = 0; i < 40; ++i) out += std::string(i ? "," : "") + "\"item " + std::to_string(i) + " \\n\"";
    return out + "]";
  }();
  struct Case {
    const char* name;
    std::string text;
    bool rewrites = false;  // refused only once its strings were being decoded
  } cases[] = {
      {"every escape",
       R"({"a":"q\"b\\s\/f\bf\fn\nr\rt\te\u00e9\u20ac\ud83d\ude00z\u0000.","k\u00e9y":["one two",1,null]})"},
      {"short strings stay", R"({"a":"ab","b":"abc","c":{"d":"x\ny"}})"},
      {"strings deep in arrays, the array grown past its room", many},
      {"two-byte characters around escapes", "{\"a\":\"\xC3\xA9\\n\xE2\x82\xAC\\t\xF0\x9F\x98\x80\"}"},
      {"a key given twice is the library's to read", R"({"a":"first long","a":"second long"})"},
      {"a number past 64 bits is the library's to read", R"({"a":"long enough","n":184467440737095510616})"},
      {"an unknown escape", R"({"a":"long \q text"})", true},
      {"a bad hex digit", R"({"a":"long \u12G4 text"})", true},
      {"a lone low surrogate", R"({"a":"long \udc00 text"})", true},
      {"a high surrogate alone", R"({"a":"long \ud800 text"})", true},
      {"a high surrogate before no low one", R"({"a":"long \ud800\u0041 text"})", true},
      {"an escape in a short string", R"({"a":"\q"})"},
      {"invalid UTF-8", "{\"a\":\"long \xFF text\"}"},
      {"a control byte", "{\"a\":\"long \x01 text\"}"},
      {"cut short", R"({"a":"long text")"},
      {"trailing text", R"({"a":"long text"} x)"},
  };
  auto any_left = [](const nlohmann::json& v, const json_read::InPlace& in) {
    bool left = in.left(v);
    for (const auto& item : v) left = left || (item.is_string() && in.left(item));
    return left;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = nlohmann::json::parse(c.text, nullptr, false);
    // Room past the text for the reader's read-ahead, filled with what the
    // next line's start might be.
    std::string buffer = c.text + "\n" + std::string(json_read::kReadAhead, '{');
    json_read::InPlace in(std::span<char>(buffer.data(), c.text.size()), buffer.size(), 5);
    if (plain.is_discarded()) {
      EXPECT_TRUE(in.value().is_discarded());
      EXPECT_EQ(in.rewrote(), c.rewrites);
      continue;
    }
    ASSERT_FALSE(in.value().is_discarded());
    EXPECT_EQ(in.copied(), plain);
    // Read anew into another place (the first copy overwritten), the same.
    std::string again = std::string(2, ' ') + c.text;
    std::fill(buffer.begin(), buffer.end(), 'x');
    ASSERT_TRUE(in.again(std::span<char>(again.data() + 2, c.text.size())));
    EXPECT_EQ(in.copied(), plain);
    // A member kept is a copy of its own, the same once the text is gone.
    if (in.value().is_object() && in.value().contains("a")) {
      in.keep("a");
      EXPECT_FALSE(in.left(in.value()["a"]));
      std::fill(again.begin(), again.end(), 'x');
      EXPECT_EQ(in.value()["a"], plain["a"]);
    }
    // Without room past the text, or with no string long enough, nothing
    // is left in it.
    std::string tight = c.text;
    json_read::InPlace copied(std::span<char>(tight.data(), tight.size()), tight.size(), 5);
    EXPECT_EQ(copied.value(), plain);
    EXPECT_EQ(tight, c.text);
    std::string roomy = c.text + std::string(json_read::kReadAhead, ' ');
    json_read::InPlace whole(std::span<char>(roomy.data(), c.text.size()), roomy.size(), 1 << 20);
    EXPECT_EQ(whole.value(), plain);
    EXPECT_FALSE(any_left(whole.value(), whole));
  }
}

// The scan without memory per token may only call sound what the library
// accepts; whatever it is not sure of is the readers' to judge.
struct Counting {
  std::size_t values = 0, keys = 0, depth = 0, deepest = 0;
  bool open(bool) {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close(bool) {
    --depth;
    ++values;
    return true;
  }
  bool key(std::string_view) { return ++keys, true; }
  bool string(std::string_view, std::size_t, bool) { return ++values, true; }
  bool number(std::string_view) { return ++values, true; }
  bool literal(char) { return ++values, true; }
};

// Strings of 64 KiB and more are decoded from the text straight into the
// value: each escape, and each fault, as the library reads it, wherever the
// escape stands in the string and whether or not the text has room past it.
TEST(JsonRead, ALongStringReadsAsTheLibraryReadsIt) {
  const std::string filler(70'000, 'w');
  const std::string escapes[] = {
      R"(q\"b\\s\/f\bf\fn\nr\rt\te\u00e9\u20ac\ud83d\ude00z\u0000.)",
      "\xC3\xA9\\n\xE2\x82\xAC\\t\xF0\x9F\x98\x80",
      "plain",
      R"(\q)",
      R"(\u12G4)",
      R"(\udc00)",
      R"(\ud800)",
      R"(\ud800\u0041)",
      R"(\)",
      "\xFF",
      "\x01",
  };
  for (const auto& e : escapes) {
    for (const auto& body : {e + filler, filler + e, filler + e + filler}) {
      const std::string text = R"({"short":"a\nb","long":[")" + body + R"("],"n":1})";
      SCOPED_TRACE(text.substr(0, 60));
      const auto plain = nlohmann::json::parse(text, nullptr, false);
      std::string roomy = text;
      roomy.reserve(text.size() + json_read::kReadAhead);
      for (const auto& got : {json_read::parse(text, false), json_read::parse(roomy, roomy.capacity(), false)}) {
        if (plain.is_discarded()) {
          EXPECT_FALSE(got.has_value());
        } else {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, plain);
        }
      }
    }
  }
}

TEST(JsonScan, CallsSoundOnlyWhatTheLibraryAccepts) {
  struct Case {
    std::string text;
    bool sound;  // what the scan should say; never sound where the library refuses
  };
  const Case cases[] = {
      {"[1,-1,0,-0,1.5,-0.0,1e5,1E-2,5e-324,1e99,-1.25E+10]", false},  // an exponent of three digits
      {"[1,-1,0,-0,1.5,-0.0,1e5,1E-2,1e99,-1.25E+10,123456789012345678901234]", true},
      {R"( { "b" : { "y" : [ ] , "x" : { } } , "a" : "\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t" , "c" : [ true , false , null ] } )"
       "\r\n\t",
       true},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"]", true},
      // Left to the readers: a number that may overflow, a bare scalar, a
      // byte-order mark, an escaped name, trailing bytes.
      {"[1234567890123456789012345]", false},
      {"[1e100]", false},
      {"[1e400]", false},
      {"1", false},
      {"\"x\"", false},
      {"\xEF\xBB\xBF[1]", false},
      {R"({"\u0061":1})", false},
      {std::string("[1]\0", 4), false},
      {"[1] x", false},
      {"{} {}", false},
      // Unsound in every way the grammar allows.
      {"", false},
      {" ", false},
      {"[", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[tru]", false},
      {"[nullx]", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({1:1})", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {R"(["\udc00"])", false},
      {R"(["\ud800"])", false},
      {R"(["\ud800\u0041"])", false},
      {R"(["\u12"])", false},
      {R"(["\x"])", false},
      {"[\"\x01\"]", false},
      {"[\"\xFF\"]", false},
      {"[\"\xC0\xAF\"]", false},          // overlong
      {"[\"\xED\xA0\x80\"]", false},      // an encoded surrogate
      {"[\"\xF4\x90\x80\x80\"]", false},  // past U+10FFFF
      {"[\"\xE2\x82\"]", false},          // cut short
      {"[\"abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Counting v;
    const bool sound = json_scan::scan(c.text, v);
    EXPECT_EQ(sound, c.sound);
    const auto plain = nlohmann::json::parse(c.text.begin(), c.text.end(), nullptr, false);
    if (sound) {
      EXPECT_FALSE(plain.is_discarded());
    }
  }
  // Decoded lengths, and the events of a nested text in order.
  struct Strings {
    std::vector<std::size_t> bytes;
    std::vector<bool> escaped;
    bool open(bool) { return true; }
    bool close(bool) { return true; }
    bool key(std::string_view) { return true; }
    bool string(std::string_view raw, std::size_t n, bool e) {
      bytes.push_back(n);
      escaped.push_back(e);
      return raw.size() >= n || e;
    }
    bool number(std::string_view) { return true; }
    bool literal(char) { return true; }
  } strings;
  ASSERT_TRUE(json_scan::scan(R"(["", "ab", "\n", "\u00e9", "\u20ac", "\ud83d\ude00", "é"])", strings));
  EXPECT_EQ(strings.bytes, (std::vector<std::size_t>{0, 2, 1, 2, 3, 4, 2}));
  EXPECT_EQ(strings.escaped, (std::vector<bool>{false, false, true, true, true, true, false}));
  Counting counted;
  ASSERT_TRUE(json_scan::scan(R"({"a":[1,{"b":null}],"c":"x"})", counted));
  EXPECT_EQ(counted.values, 6u);
  EXPECT_EQ(counted.keys, 3u);
  EXPECT_EQ(counted.deepest, 3u);
  // Past the depth limit it gives up; a large text of small numbers is sound.
  Counting deep;
  EXPECT_TRUE(json_scan::scan(std::string(512, '[') + std::string(512, ']'), deep));
  EXPECT_FALSE(json_scan::scan(std::string(513, '[') + std::string(513, ']'), deep));
  std::string many = "{\"ws\":\"w\",\"values\":{\"k\":[1";
  for (int i = 0; i < 200'000; ++i) many += ",1";
  many += "]}}";
  Counting dense;
  EXPECT_TRUE(json_scan::scan(many, dense));
  EXPECT_EQ(dense.values, 200'005u);  // the name, the numbers, the array, the values, the body
}

// A failure's description is shown in replies and logs: it keeps where and
// what went wrong but never quotes the text it read, which may be a secret.
TEST(JsonRead, FailuresNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-SECRET)",
       "parse error at line 1, column 53: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\n  \"k\": tru-SECRET}",
       "parse error at line 2, column 11: syntax error while parsing value - invalid literal"},
      {R"({"SECRET" 1})",
       "parse error at line 1, column 11: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'"},
      {R"({"k":"SECRET\u12"})",
       "parse error at line 1, column 18: syntax error while parsing value - invalid string: '\\u' must be followed by "
       "4 hex digits"},
      {"[1e999999SECRET]",
       "parse error at line 1, column 10: syntax error while parsing array - invalid number; "
       "expected digit after exponent sign"},
  };
  for (const auto& c : cases) {
    for (bool strict : {false, true}) {
      auto r = json_read::parse(c.text, strict);
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("last read"), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(json_read::parse(cases[0].text, false).error().message, cases[0].want);
  // What was expected stays.
  EXPECT_TRUE(json_read::parse(cases[2].text, false).error().message.ends_with("; expected ':'"))
      << json_read::parse(cases[2].text, false).error().message;
  EXPECT_EQ(json_read::parse("1e999999", false).error().message, "number overflow parsing");
}

}  // namespace

namespace {

struct Pos {
  static constexpr bool positional = true;
  std::string a;
  std::string b;
  std::string c;

  static constexpr std::array field_rules{described::Field{"c", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Pos, (), (a, b, c))

TEST(JsonRead, PositionalRecordsTakeAnArrayInMemberOrder) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> read;  // none: refused
  } cases[] = {
      {R"({"b":"2","a":"1"})", std::vector<std::string>{"1", "2", ""}},
      {R"(["1","2"])", std::vector<std::string>{"1", "2", ""}},
      {R"(["1","2","3"])", std::vector<std::string>{"1", "2", "3"}},
      {R"(["1"])", std::nullopt},
      {R"(["1","2","3","4"])", std::nullopt},
      {R"(["1",2])", std::nullopt},
      {R"("1")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json_read::from_text<Pos>(c.text);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.text;
    if (r) {
      EXPECT_EQ((std::vector<std::string>{r->a, r->b, r->c}), *c.read) << c.text;
    }
  }
  EXPECT_EQ(json_read::from_text<Pos>(R"(["1"])").error(), "missing field `b`");
  // Records that do not declare it still want an object.
  EXPECT_FALSE(json_read::from_text<Inner>(R"(["a"])").has_value());
}

}  // namespace
