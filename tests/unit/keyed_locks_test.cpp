#include "core/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

using namespace corvantis;

namespace {

namespace asio = boost::asio;

// Drives the coroutines of one test on this thread, as far as they go.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(KeyedLocks, AKeyHasAnEntryOnlyWhileItIsHeldOrAwaited) {
  asio::io_context io;
  runtime::KeyedLocks<> locks;
  std::vector<std::string> order;
  std::optional<runtime::KeyedLocks<>::Held> first;
  asio::co_spawn(
      io,
      [&]() -> runtime::task<void> {
        first.emplace(co_await locks.lock("a"));
        order.push_back("first");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> runtime::task<void> {
        auto held = co_await locks.lock("a");
        order.push_back("second");
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_EQ(locks.size(), 1u);
  first.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(locks.size(), 0u);

  // Many keys, each used once: none stays.
  for (int i = 0; i < 1000; ++i)
    asio::co_spawn(
        io, [&, i]() -> runtime::task<void> { auto held = co_await locks.lock(std::to_string(i)); }, asio::detached);
  settle(io);
  EXPECT_EQ(locks.size(), 0u);
}

// A mark that matters until the test's clock passes it.
int now = 0;
struct Mark {
  int until = 0;
  bool kept() const { return until > now; }
};

TEST(KeyedLocks, DataOutlivesItsHoldersOnlyWhileItIsKept) {
  asio::io_context io;
  runtime::KeyedLocks<Mark> locks;
  std::vector<int> seen;
  auto use = [&](std::string key, int until) {
    asio::co_spawn(
        io,
        [&, key, until]() -> runtime::task<void> {
          auto held = co_await locks.lock(key);
          seen.push_back(held.data().until);
          held.data().until = until;
        },
        asio::detached);
    settle(io);
  };
  now = 0;
  use("a", 5);
  EXPECT_EQ(locks.size(), 1u);
  use("a", 7);  // the next holder finds what the last one left
  EXPECT_EQ(seen, (std::vector<int>{0, 5}));
  now = 6;
  use("b", 0);  // still kept: a's mark runs to 7
  EXPECT_EQ(locks.size(), 1u);
  now = 7;
  use("b", 0);  // past it, the next use of the table drops it
  EXPECT_EQ(locks.size(), 0u);
  use("a", 0);
  EXPECT_EQ(seen.back(), 0);  // a fresh entry
}

}  // namespace
