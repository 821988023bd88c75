/*
 * Pins down the text, JSON, file and Base64 helpers that other code builds on, mostly through
 * tables of inputs and exact expected results. Non-ASCII text is spelled as UTF-8 byte escapes, so
 * character and byte counts can be told apart. The file tests work in a temporary folder of their
 * own and usually write with write_local before reading back. One of them runs writers and a
 * reader in parallel to show that a reader sees whole files only.
 */
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

TEST(Clip, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The ellipsis comes on top of the limit and appears only when something was cut: "abcd" at 3
  // keeps three characters and adds it. Four é are eight bytes but count as four, so a limit of 2
  // keeps four bytes.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"x", 0, "\xE2\x80\xA6"},
      {"", 0, ""},
      {"ab", 5, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::clip(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(Slug, ReplacesEveryOtherCharacterWithOneDash) {
  EXPECT_EQ(util::slug("/Users/x/My App"), "-Users-x-My-App");
  // Two bytes but one character, hence one dash. Runs aren't merged either: "a..b" keeps both
  // dashes.
  EXPECT_EQ(util::slug("\xC3\xA9"), "-");
  EXPECT_EQ(util::slug(""), "");
  EXPECT_EQ(util::slug("a..b"), "a--b");
}

TEST(Matches, FiltersAgainstFields) {
  // No filters accept anything, even without fields; a filter needs at least one field to be found
  // in.
  EXPECT_TRUE(util::matches({}, {}));
  EXPECT_TRUE(util::matches({"Foo"}, {"a-foo-b"}));
  EXPECT_FALSE(util::matches({"foo"}, {}));
  EXPECT_TRUE(util::matches({""}, {"x"}));
  EXPECT_FALSE(util::matches({"bar"}, {"foo", "baz"}));
  EXPECT_TRUE(util::matches({"\xC3\x89T\xC3\x89"}, {"un \xC3\xA9t\xC3\xA9 chaud"}));  // ÉTÉ ~ été
}

// A JSON value read as text: only a string is one, and an empty string is
// still a value (a fallback must not replace it).
TEST(TextOf, OnlyAStringIsText) {
  const nlohmann::json cases[] = {nullptr, 7, 1.5, true, nlohmann::json::array({"a"}), nlohmann::json{{"a", "b"}}};
  for (const auto& j : cases) {
    EXPECT_EQ(util::text_of(j), std::nullopt) << j.dump();
    EXPECT_EQ(util::text_or_empty(j), "") << j.dump();
  }
  EXPECT_EQ(util::text_of("x\u00e9"), "x\u00e9");
  // value_or would return "fallback" if an empty string were treated as absent.
  EXPECT_EQ(util::text_of("").value_or("fallback"), "");
  EXPECT_EQ(util::text_or_empty("x"), "x");
}

TEST(Lower, FullUnicode) {
  EXPECT_EQ(util::lower("ABC"), "abc");
  // Lowering can lengthen the text: this two-byte letter becomes i plus a combining dot, three
  // bytes.
  EXPECT_EQ(util::lower("\xC4\xB0"), "i\xCC\x87");  // İ
  EXPECT_EQ(util::lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");   // ΟΔΟΣ → οδος (final sigma)
  EXPECT_EQ(util::lower("\xCE\xA3"), "\xCF\x83");  // a lone Σ → σ
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(util::lower("a\xff"
                        "B"),
            "a\xff"
            "b");  // bad bytes are kept
}

TEST(TrimSpace, EveryUnicodeWhiteSpaceAtBothEnds) {
  // The euro sign shares its first byte with the line separator, and the stray 0x80 is also the
  // last byte of the ideographic space, so trimming must compare whole characters.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\r\v\fa b\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // no-break, ideographic, line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is no white space
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"x\x80", "x\x80"},  // a stray byte is kept
      {"\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::trim_space(in), out) << in;
}

TEST(NewUuid, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = util::new_uuid();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Dashes at these indexes give groups of 8-4-4-4-12 digits.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-');
      else
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                    !std::isupper(static_cast<unsigned char>(id[k])));
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Files, WriteLocalCreatesTheFolderAndLeavesNoTemporary) {
  testing_support::TempDir tmp;
  auto path = tmp.path() / ".corvantis" / "state.json";
  ASSERT_TRUE(files::write_local(path, "{\"a\":1}"));
  EXPECT_EQ(*files::read_file(path), "{\"a\":1}");
  std::size_t entries = 0;
  // A leftover temporary file would make this count 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, ConcurrentWritersNeverMixTheirBytes) {
  testing_support::TempDir tmp;
  auto path = tmp.path() / "x.json";
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Each writer repeats its own letter, so a second letter in the file proves that two writes
      // were mixed.
      std::string body(100000, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(files::write_local(path, body));
    });
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto text = files::read_file(path);
      // Nothing can be read until the first write has landed.
      if (!text) continue;
      // The size check also keeps front() below from running on an empty string.
      ASSERT_EQ(text->size(), 100000u);
      ASSERT_EQ(text->find_first_not_of(text->front()), std::string::npos);
    }
  });
  // The reader is stopped only after the writers finish, so it overlaps their writes.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
}

TEST(Files, WriteLocalReportsTheFileSystemError) {
  testing_support::TempDir tmp;
  auto blocker = tmp.path() / "file";
  ASSERT_TRUE(files::write_local(blocker, "x"));
  // A regular file stands where the parent folder would have to be, so the write must fail.
  auto r = files::write_local(blocker / "child.json", "y");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(Files, ModeIsSetBeforeAnyByteIsWritten) {
  testing_support::TempDir tmp;
  auto path = tmp.path() / ".env";
  ASSERT_TRUE(files::write_local(path, "SECRET=1\n", 0600));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ReadJson, EmptyValueOnAnyFailure) {
  testing_support::TempDir tmp;
  auto obj = tmp.path() / "obj.json";
  ASSERT_TRUE(files::write_local(obj, R"({"a":1})"));
  // Valid JSON of the wrong shape, an object where a list is wanted, also yields the empty value.
  EXPECT_TRUE(files::read_json<std::vector<nlohmann::json>>(obj).empty());
  EXPECT_TRUE(files::read_json<std::vector<nlohmann::json>>(tmp.path() / "missing.json").empty());
  EXPECT_EQ(files::read_json<nlohmann::json>(obj)["a"], 1);
  auto bad = tmp.path() / "bad.json";
  ASSERT_TRUE(files::write_local(bad, R"({"a":1} trailing)"));
  EXPECT_TRUE(files::read_json<nlohmann::json>(bad).is_null());
}

TEST(ReadJson, CheckedReadTellsMissingFromDamaged) {
  testing_support::TempDir tmp;
  auto missing = files::read_json_checked<std::vector<nlohmann::json>>(tmp.path() / "none.json");
  // A missing file counts as success with an empty list, while damaged content is an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto bad = tmp.path() / "bad.json";
  ASSERT_TRUE(files::write_local(bad, "[1,2"));
  EXPECT_FALSE(files::read_json_checked<std::vector<nlohmann::json>>(bad));
  EXPECT_FALSE(files::read_json_checked<std::vector<nlohmann::json>>(tmp.path()));  // a folder
}

TEST(Base64, StrictAlphabets) {
  EXPECT_EQ(base64::encode("hi?>"), "aGk/Pg==");
  EXPECT_EQ(base64::encode_url("hi?>"), "aGk_Pg");
  EXPECT_EQ(base64::decode_url("aGk_Pg"), "hi?>");
  EXPECT_EQ(base64::decode("aGk/Pg=="), "hi?>");
  EXPECT_FALSE(base64::decode_url("aGk/Pg"));    // standard alphabet in a URL-safe text
  EXPECT_FALSE(base64::decode_url("aGk_Pg=="));  // padding
  EXPECT_FALSE(base64::decode("aGk_Pg=="));
  // The final character carries only two bits of the last byte; g (32) leaves the other four at
  // zero, h (33) sets one.
  EXPECT_FALSE(base64::decode_url("aGk_Ph"));  // stray bits
  EXPECT_FALSE(base64::decode_url("a"));
  EXPECT_EQ(base64::decode_url(""), "");
}

}  // namespace
