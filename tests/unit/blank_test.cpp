#include <gtest/gtest.h>

#include "core/util.hpp"

using namespace corvantis;

namespace {

// Blank is the Unicode White_Space set, and nothing else: every route that
// refuses blank text uses this one test.
TEST(Blank, TheWhiteSpaceSetAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80", true},                      // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", true},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8B", false},                                     // zero-width space is not white space
      {"\xEF\xBB\xBF", false},                                     // nor is the byte-order mark
      {" x ", false},
      {"\xFF", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(util::blank(text), blank) << text;
}

}  // namespace
