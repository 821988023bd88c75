// The body budget's admission: room goes only where every growing body can
// still finish (the banker's rule), kept as shares change rather than
// checked by a pass over them, and waiters are served so that a body being
// sent never waits behind one that cannot be served.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/http/limits.hpp"

using namespace corvantis;

namespace {
using server::detail::Budget;
using server::detail::Held;

const Held* body(std::size_t i) {
  static std::array<char, 64> ids;
  return reinterpret_cast<const Held*>(&ids.at(i));
}

// The rule as written: sort the growing shares by what they still need;
// each must fit in what is free plus what the ones before it held.
struct Model {
  struct Share {
    std::size_t bytes = 0, most = 0;
  };
  std::map<const Held*, Share> shares;
  std::size_t all = server::detail::body_budget();

  bool safe(const std::map<const Held*, Share>& s) const {
    std::size_t used = 0, done = 0;
    std::vector<std::pair<std::size_t, std::size_t>> needs;
    for (const auto& [who, sh] : s) {
      used += sh.bytes;
      const auto top = std::min(std::max(sh.most, sh.bytes), all);
      if (top > sh.bytes)
        needs.emplace_back(top - sh.bytes, sh.bytes);
      else
        done += sh.bytes;
    }
    if (used > all) return false;
    auto free = all - used + done;
    std::sort(needs.begin(), needs.end());
    for (const auto& [need, held] : needs) {
      if (need > free) return false;
      free += held;
    }
    return true;
  }

  bool take(const Held* who, std::size_t target, std::size_t most) {
    auto next = shares;
    auto& sh = next[who];
    const auto want = std::max(sh.bytes, std::min(target, all));
    if (want == sh.bytes) return true;
    sh.bytes = want;
    sh.most = std::max(most, want);
    if (!safe(next)) return false;
    shares = std::move(next);
    return true;
  }
};

TEST(BodyBudget, AdmissionFollowsTheBankersRuleAsSharesComeAndGo) {
  Budget budget;
  Model model;
  const auto all = model.all;
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int step = 0; step < 20000; ++step) {
    const auto* who = body(pick(40));
    if (pick(5) == 0) {
      budget.give(who, nullptr);
      model.shares.erase(who);
    } else {
      const auto have = model.shares.contains(who) ? model.shares[who].bytes : 0;
      // Steps of a few sizes, toward lengths from small to past the budget.
      const std::array<std::size_t, 4> steps = {all / 64, all / 16, all / 5, all / 2};
      const std::array<std::size_t, 5> lengths = {0, all / 32, all / 4, all, 2 * all};
      const auto most = std::max(lengths[pick(lengths.size())], have);
      const auto target = std::min(have + steps[pick(steps.size())], most ? most : all);
      const bool expected = model.take(who, target, most);
      const auto got = budget.try_take(who, target, most);
      ASSERT_EQ(got.has_value(), expected) << "step " << step;
      if (got) {
        ASSERT_EQ(*got, model.shares[who].bytes) << "step " << step;
      }
    }
    std::size_t used = 0;
    for (const auto& [w, sh] : model.shares) used += sh.bytes;
    ASSERT_EQ(budget.used(), used) << "step " << step;
  }
}

struct Woken {
  bool woken = false;
};

std::shared_ptr<Budget::Waiter> waiter(const Held* who, std::size_t target, std::size_t most, Woken& w) {
  auto out = std::make_shared<Budget::Waiter>();
  out->who = who;
  out->target = target;
  out->most = most;
  out->wake = [&w] { w.woken = true; };
  return out;
}

// A body that holds room and asks for its next step is served before a new
// body that came first and cannot be: the one in progress would otherwise
// wait behind it until both were refused.
TEST(BodyBudget, ABodyInProgressIsServedBeforeANewOneThatCannotBe) {
  Budget budget;
  const auto all = server::detail::body_budget();
  const auto* sending = body(0);
  const auto* fresh = body(1);
  ASSERT_TRUE(budget.try_take(sending, all / 10 * 6, all));
  Woken w_fresh, w_sending;
  // A new body asking a quarter: the sending one could no longer finish.
  auto f = waiter(fresh, all / 4, all, w_fresh);
  budget.enqueue(f);
  EXPECT_FALSE(w_fresh.woken);
  // The sending one's next step is safe and is served at once, behind it.
  auto s = waiter(sending, all / 20 * 17, all, w_sending);
  budget.enqueue(s);
  EXPECT_TRUE(w_sending.woken);
  EXPECT_EQ(budget.settle(s), all / 20 * 17);
  EXPECT_FALSE(w_fresh.woken);
  // Once it is read and gives its room back, the new one goes on.
  budget.give(sending, nullptr);
  EXPECT_TRUE(w_fresh.woken);
  EXPECT_EQ(budget.settle(f), all / 4);
  budget.give(fresh, nullptr);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
