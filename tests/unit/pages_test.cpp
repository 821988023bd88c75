#include "platform/pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "core/json_read.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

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

// A view of a file holds the file's bytes from any place on, then its next
// bytes and zeros past its end; writing into it leaves the file as it was.
// A file cut short while it is viewed reads as zeros where it lost its
// pages, instead of ending the process.
TEST(Pages, AFileViewHoldsTheFilesBytesAndOutlivesItsTruncation) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "f";
  std::string bytes(3 * 4096 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::uint64_t from;
    std::size_t size, room;
  } cases[] = {{0, bytes.size(), 64}, {4095, 4097, 10}, {5000, 100, 20000}, {bytes.size(), 0, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto view = pages::FileView::map(fd, c.from, c.size, c.room);
    ASSERT_TRUE(view);
    ASSERT_GE(view->size(), c.size + c.room);
    const auto past = std::min<std::size_t>(view->size(), bytes.size() - c.from);
    EXPECT_TRUE(std::string_view(view->data(), past) == std::string_view(bytes).substr(c.from, past));
    for (std::size_t i = past; i < c.size + c.room; ++i) ASSERT_EQ(view->data()[i], 0) << i;
    if (c.size > 0) view->data()[0] = '#';
  }
  EXPECT_EQ(testing_support::read_text(path), bytes);
  EXPECT_FALSE(pages::FileView::map(fd, 10, bytes.size(), 0)) << "past the file's end";

  auto view = pages::FileView::map(fd, 100, bytes.size() - 100, 64);
  ASSERT_TRUE(view);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < bytes.size() - 100; ++i) zeros += view->data()[i] == 0;
  EXPECT_EQ(zeros, bytes.size() - 100);
  ::close(fd);
}
