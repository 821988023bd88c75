#include "platform/pages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/json_read.hpp"

using namespace corvantis;

// Growing keeps what the caller asked to keep, byte for byte, whether the
// pages move with the mapping or are copied; what is new reads as zero.
TEST(Pages, GrowingKeepsTheKeptBytesAndTheRestStartsZero) {
  pages::Buffer b;
  EXPECT_EQ(b.data(), nullptr);
  std::size_t filled = 0;
  for (std::size_t want : {std::size_t{100}, std::size_t{200 * 1024}, std::size_t{5 << 20}, std::size_t{12 << 20}}) {
    SCOPED_TRACE(want);
    b.grow(want, filled);
    ASSERT_GE(b.size(), want);
    for (std::size_t i = 0; i < filled; i += 997) ASSERT_EQ(b.data()[i], static_cast<char>('a' + i % 26));
    for (std::size_t i = filled; i < b.size(); i += 4093) ASSERT_EQ(b.data()[i], 0);
    for (std::size_t i = filled; i < want; ++i) b.data()[i] = static_cast<char>('a' + i % 26);
    filled = want;
  }
  const auto size = b.size();
  b.grow(size - 1, size);  // smaller than it is: nothing changes
  EXPECT_EQ(b.size(), size);
  pages::Buffer moved(std::move(b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(moved.size(), size);
  EXPECT_EQ(moved.data()[filled - 1], static_cast<char>('a' + (filled - 1) % 26));
}

// A line read where it stands in a larger buffer (the bytes after it are
// another line, or a half-read one) parses as the line alone does.
TEST(Pages, ALineParsedInItsBufferIsTheLineAlone) {
  const std::string lines = R"({"a":"one","n":[1,2.5,-3]})"
                            "\n"
                            R"({"b":"tw)";
  const auto line = std::string_view(lines).substr(0, lines.find('\n'));
  for (std::size_t readable : {line.size(), line.size() + 1, lines.size()}) {
    SCOPED_TRACE(readable);
    EXPECT_EQ(json_read::parse_or_discard(line, readable), json_read::parse_or_discard(std::string(line)));
  }
  std::string padded(line);
  padded.append(json_read::kReadAhead + 10, '}');
  EXPECT_EQ(json_read::parse_or_discard(std::string_view(padded).substr(0, line.size()), padded.size()),
            nlohmann::json::parse(line));
  const std::string bad = R"({"a":)";
  EXPECT_TRUE(json_read::parse_or_discard(bad, bad.size()).is_discarded());
}
