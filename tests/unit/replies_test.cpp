// What the bound on replies that wait for their clients counts, and when
// the requests held back by it go on.
#include "core/http/replies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

using namespace corvantis;
using server::detail::Replies;
using server::detail::reply_memory;

namespace {

// Bytes that several replies send count once, and go with the last of them;
// a reply's own bytes count each time.
TEST(Replies, SharedBytesCountOnceOwnBytesEachTime) {
  boost::asio::io_context io;
  Replies r;
  const std::string board(1000, 'b');
  const std::string own(300, 'o');
  const auto ex = io.get_executor();
  {
    auto a = r.enlist(board, true, ex, [] {});
    auto b = r.enlist(board, true, ex, [] {});
    EXPECT_EQ(r.used(), 1000u);
    auto c = r.enlist(own, false, ex, [] {});
    auto d = r.enlist(own, false, ex, [] {});
    EXPECT_EQ(r.used(), 1600u);
    a.reset();
    EXPECT_EQ(r.used(), 1600u) << "another reply still sends the board";
    b.reset();
    EXPECT_EQ(r.used(), 600u);
    c = std::move(d);
    EXPECT_EQ(r.used(), 300u);
  }
  EXPECT_EQ(r.used(), 0u);
}

// Past the bound new requests wait; they go on once a reply has left and
// the bound holds again. A reply that just began has its grace: it is not
// evicted at once.
TEST(Replies, PastTheBoundWaitersGoOnOnceItHoldsAgain) {
  boost::asio::io_context io;
  Replies r;
  const auto ex = io.get_executor();
  const std::string large(reply_memory() + 1, 'x');
  bool evicted = false, woke = false;
  auto t = r.enlist(large, false, ex, [&] { evicted = true; });
  EXPECT_TRUE(r.over());
  r.wait(ex, [&] { woke = true; });
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(evicted);
  t.reset();
  EXPECT_FALSE(r.over());
  io.restart();
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(evicted);
}

}  // namespace
