#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <map>

#include "core/child.hpp"

namespace {

template <class T>
T run_task(runtime::task<T> t) {
  static bool started = [] {
    runtime::start();
    return true;
  }();
  (void)started;
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(runtime::io(), std::move(t), [&p](std::exception_ptr ep, T v) {
    if (ep)
      p.set_exception(ep);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

// Closures that own short strings and maps, named before the co_await (g++
// 12 relocates a capturing closure written inside a co_await expression
// bytewise, which breaks the strings it holds).
runtime::task<std::string> named_closures() {
  auto shortText = std::string("short");
  auto m = std::map<std::string, std::string>{{std::string("a"), std::string("b")}};
  auto join = [s = std::move(shortText), m = std::move(m)] { return s + m.at("a"); };
  auto a = co_await runtime::blocking(std::move(join));
  auto xy = std::vector<std::string>{std::string("x"), std::string("y")};
  auto pair = [v = std::move(xy)] { return v[0] + v[1]; };
  auto b = co_await runtime::blocking(std::move(pair));
  child::Spec spec;
  spec.argv = std::vector<std::string>{std::string("echo"), std::string("hi")};
  spec.env[std::string("K")] = std::string("v");
  auto r = co_await child::exec(spec);
  std::string out = r ? r->out : std::string("failed");
  co_return a + b + out;
}

#ifdef __linux__
// Workers are sized by the cores the process may run on, not by all the
// machine has.
TEST(Runtime, CoresFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const auto n = runtime::cores();
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(runtime::cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
}
#endif

TEST(Runtime, BlockingKeepsClosuresIntact) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(run_task(named_closures()), "shortbxyhi\n");
}

runtime::task<int> throwing() {
  co_return co_await runtime::blocking([]() -> int { throw std::runtime_error("boom"); });
}

TEST(Runtime, BlockingPassesExceptionsBack) {
  EXPECT_THROW(run_task(throwing()), std::runtime_error);
}

}  // namespace
