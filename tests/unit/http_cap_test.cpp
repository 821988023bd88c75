// Which connection the connection cap closes to make room, from what the
// drivers told it of each connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/process.hpp"
#include "core/http/server.hpp"
#include "support/process_state.hpp"

using namespace corvantis;

namespace {
using server::detail::Life;
using server::detail::Phase;

struct Conn {
  Phase phase;
  double pace = 0;     // bytes per second, just now
  bool old = true;     // past its grace
  bool holds = false;  // a request held within the held-request bound
};

struct Case {
  const char* what;
  std::vector<Conn> open;
  int victim;  // index into open; -1: none, the new connection is refused
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Its own HTTP state: only the connections a case opens are open.
class ConnectionCap : public ::testing::Test {
 protected:
  void SetUp() override { server::bind(state_); }
  void TearDown() override { app::bind(testing_support::process_state()); }

 private:
  server::State state_;
};

TEST_F(ConnectionCap, TheVictimIsIdleThenSlowThenSlowestAndNeverWorkingOrHeld) {
  const double fast = 100 * server::detail::min_rate() + 100;
  const double slow = server::detail::min_rate() / 4;
  const std::vector<Case> cases = {
      {"idle before a slow body", {{Phase::body, 0}, {Phase::idle}, {Phase::working}}, 1},
      {"the slow body before a fast one", {{Phase::body, fast}, {Phase::body, slow}, {Phase::working}}, 1},
      {"a stalled reply before a fast body", {{Phase::body, fast}, {Phase::working}, {Phase::reply, 0}}, 2},
      {"a slow head before a fast body", {{Phase::body, fast}, {Phase::head, slow}, {Phase::working}}, 1},
      {"the slowest of fast bodies", {{Phase::body, 2 * fast}, {Phase::body, fast}, {Phase::working}}, 1},
      {"a young slow body counts as the slowest, not as slow",
       {{Phase::body, slow, false}, {Phase::body, 0, false}, {Phase::working}},
       1},
      {"a connection just idle only after the slowest body",
       {{Phase::idle, 0, false}, {Phase::body, fast}, {Phase::working}},
       1},
      {"else the connection idle longest, even if just",
       {{Phase::idle, 0, false}, {Phase::working}, {Phase::working}},
       0},
      {"a fast head is not closed", {{Phase::head, fast}, {Phase::working}, {Phase::working}}, -1},
      {"a held request is never closed",
       {{Phase::body, 0, true, true}, {Phase::working}, {Phase::idle, 0, true, true}},
       -1},
  };
  ::setenv("CORVANTIS_MAX_CONNECTIONS", "3", 1);
  server::detail::set_connection_cap();
  ASSERT_EQ(server::detail::connection_cap(), 3u);
  boost::asio::io_context io;
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Life>> lives;
    for (const auto& conn : c.open) {
      auto life = server::detail::admit(io.get_executor(), -1);
      ASSERT_TRUE(life) << c.what;
      server::detail::enter(life.get(), conn.phase);
      const auto now = now_ns();
      if (conn.old) life->since = now - std::int64_t(60) * 1'000'000'000;
      life->moved = now;
      life->pace = conn.pace;
      life->holds = conn.holds ? 1 : 0;
      lives.push_back(std::move(life));
    }
    auto next = server::detail::admit(io.get_executor(), -1);
    EXPECT_EQ(next != nullptr, c.victim >= 0) << c.what;
    for (std::size_t i = 0; i < lives.size(); ++i)
      EXPECT_EQ(lives[i]->evicting, static_cast<int>(i) == c.victim) << c.what << ": connection " << i;
    for (auto& l : lives) server::detail::leave(l);
    if (next) server::detail::leave(next);
  }
  ::unsetenv("CORVANTIS_MAX_CONNECTIONS");
}

// With thousands of connections open, one look serves the admissions that
// follow: they still close the best victims in order, never one that has
// started working or has gone since the look.
TEST_F(ConnectionCap, ManyConnectionsStillCloseTheBestVictimsInOrder) {
  constexpr std::size_t kOpen = 3000;
  ::setenv("CORVANTIS_MAX_CONNECTIONS", std::to_string(kOpen).c_str(), 1);
  server::detail::set_connection_cap();
  ::unsetenv("CORVANTIS_MAX_CONNECTIONS");
  if (server::detail::connection_cap() != kOpen) GTEST_SKIP() << "too few descriptors for the cap";
  boost::asio::io_context io;
  const double slow = server::detail::min_rate() / 4;
  std::vector<std::shared_ptr<Life>> lives;
  const auto now = now_ns();
  for (std::size_t i = 0; i < kOpen; ++i) {
    auto life = server::detail::admit(io.get_executor(), -1);
    ASSERT_TRUE(life);
    // Every tenth a slow body, slower the later it was opened; the rest at work.
    server::detail::enter(life.get(), i % 10 == 0 ? Phase::body : Phase::working);
    life->since = now - std::int64_t(60) * 1'000'000'000;
    life->moved = now;
    life->pace = slow * (1.0 - static_cast<double>(i) / kOpen);
    lives.push_back(std::move(life));
  }
  std::vector<std::shared_ptr<Life>> added;
  auto admit = [&] {
    auto next = server::detail::admit(io.get_executor(), -1);
    EXPECT_TRUE(next);
    if (next) server::detail::busy(next.get());
    added.push_back(next);
  };
  auto evicting = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kOpen; ++i)
      if (lives[i]->evicting) out.push_back(i);
    return out;
  };
  // The slowest first: the last slow body opened.
  admit();
  EXPECT_EQ(evicting(), std::vector<std::size_t>{2990});
  // The next best has started working, and the one after it has gone.
  // (The one that has gone left room: the next takes it.)
  server::detail::busy(lives[2980].get());
  server::detail::leave(lives[2970]);
  admit();
  EXPECT_EQ(evicting(), std::vector<std::size_t>{2990});
  admit();
  EXPECT_EQ(evicting(), (std::vector<std::size_t>{2960, 2990}));
  admit();
  EXPECT_EQ(evicting(), (std::vector<std::size_t>{2950, 2960, 2990}));
  for (auto& l : lives)
    if (l != lives[2970]) server::detail::leave(l);
  for (auto& l : added)
    if (l) server::detail::leave(l);
}

}  // namespace
