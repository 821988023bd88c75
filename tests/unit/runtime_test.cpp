#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>

#include "core/boost_asio.hpp"
#include "core/child.hpp"
#include "core/parallel.hpp"

using namespace corvantis;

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

// A result whose copies take memory that is not there once the first is
// made (a record with a destructor of its own has no move, so it copies).
struct Fragile {
  static inline std::atomic<int> copies{0};
  Fragile() = default;
  Fragile(const Fragile&) {
    if (++copies > 1) throw std::bad_alloc();
  }
  Fragile& operator=(const Fragile&) = delete;
  ~Fragile() {}
};

runtime::task<std::string> outcome_of(bool throw_in_job) {
  try {
    if (throw_in_job) {
      co_await runtime::blocking([]() -> int { throw std::bad_alloc(); });
    } else {
      Fragile::copies = 0;
      co_await runtime::blocking([] { return Fragile{}; });
    }
    co_return "handed over";
  } catch (const std::bad_alloc&) {
    co_return "no memory";
  }
}

// A failed allocation in a pool job, or while its result is handed back,
// reaches the coroutine that waits as an exception; the pool goes on.
TEST(Runtime, AFailedAllocationOfAPoolJobReachesItsCaller) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_task(outcome_of(true)), "no memory");
    EXPECT_EQ(run_task(outcome_of(false)), "no memory");
  }
  EXPECT_EQ(run_task(named_closures()), "shortbxyhi\n");
}

// The reactor keeps a state per descriptor it has had open at once; they
// must come from the slabs that a flood of connections leaves packed, and
// the slabs go back with the last reactor.
TEST(Runtime, ReactorStatesComeFromSlabsOfTheirOwn) {
  const auto before = reactor_states::held();
  if (!before) GTEST_SKIP() << "this build's reactor makes its states with the global allocator";
  constexpr std::size_t kSockets = 500;
  {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (std::size_t i = 0; i < kSockets; ++i) sockets.emplace_back(io).open(boost::asio::ip::tcp::v4());
    const auto open = reactor_states::held();
    EXPECT_GE(open->states, before->states + kSockets);
    EXPECT_LE(open->slab_bytes, before->slab_bytes + kSockets * 256 + 64 * 1024);
    sockets.clear();
    // Closed, they stay with the reactor for reuse.
    EXPECT_EQ(reactor_states::held()->states, open->states);
  }
  const auto after = reactor_states::held();
  EXPECT_EQ(after->states, before->states);
  if (before->states == 0) {
    EXPECT_EQ(after->slab_bytes, 0u);
  }
}

// Jobs that each wait until all of them run: a burst finds them all
// running at once, also when some threads were idle before it (a woken
// idle thread takes its job only once it runs, and the burst must not wait
// for it to do so).
TEST(Runtime, ABurstOfJobsRunsAllAtOnce) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int met = 0;
    int left = 0;
  };
  // Gives how many of `n` jobs saw all `n` running.
  auto burst = [](int n) {
    auto m = std::make_shared<Meeting>();
    for (int i = 0; i < n; ++i)
      runtime::submit([m, n] {
        std::unique_lock g(m->mu);
        ++m->running;
        m->cv.notify_all();
        // The limit only ends a failing test.
        if (m->cv.wait_for(g, std::chrono::seconds(30), [&] { return m->running == n; })) ++m->met;
        ++m->left;
        m->cv.notify_all();
      });
    std::unique_lock g(m->mu);
    m->cv.wait(g, [&] { return m->left == n; });
    return m->met;
  };
  EXPECT_EQ(burst(4), 4);
  // The four threads are idle now.
  EXPECT_EQ(burst(24), 24);
  EXPECT_EQ(burst(24), 24);
}

TEST(Runtime, BlockingKeepsClosuresIntact) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(run_task(named_closures()), "shortbxyhi\n");
}

runtime::task<int> throwing() {
  co_return co_await runtime::blocking([]() -> int { throw std::runtime_error("boom"); });
}

TEST(Runtime, BlockingPassesExceptionsBack) {
  EXPECT_THROW(run_task(throwing()), std::runtime_error);
}

namespace asio = boost::asio;

// A job that waits `ms` on a timer, counts itself finished and gives `value`,
// or throws instead when `value` is negative.
runtime::task<int> after(int ms, int value, std::atomic<int>& finished) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
  ++finished;
  if (value < 0) throw std::runtime_error("job " + std::to_string(-value));
  co_return value;
}

struct GroupRun {
  std::vector<int> values;
  std::string error;  // the exception the caller saw, if any
  int finished_when_done = 0;
};

runtime::task<GroupRun> run_group(std::vector<std::pair<int, int>> plan, std::atomic<int>& finished) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Job<int>> jobs;
  for (const auto& [ms, value] : plan) jobs.push_back(runtime::job(ex, after(ms, value, finished)));
  GroupRun run;
  try {
    run.values = co_await runtime::wait_all(std::move(jobs));
  } catch (const std::exception& x) {
    run.error = x.what();
  }
  run.finished_when_done = finished;
  co_return run;
}

// Results come in the order of the jobs; the error passed on is the one
// that came first, and only once every job has finished; no jobs give
// nothing at once.
TEST(Runtime, GroupWaitsForEveryJobAndPassesTheFirstError) {
  struct Case {
    std::vector<std::pair<int, int>> plan;  // (milliseconds, value or -error)
    std::vector<int> values;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{30, 1}, {1, 2}, {15, 3}}, {1, 2, 3}, ""},
      {{{30, -1}, {1, 2}, {10, -3}}, {}, "job 3"},
      {{{1, -1}, {40, 2}}, {}, "job 1"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    std::atomic<int> finished{0};
    const auto run = run_task(run_group(c.plan, finished));
    EXPECT_EQ(run.values, c.values);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.finished_when_done, static_cast<int>(c.plan.size()));
  }
}

// A caller cancelled while it waits (its client went away) does not stop the
// jobs: they run to their end, and so does the caller, after them.
TEST(Runtime, GroupJobsRunToTheirEndWhenTheCallerIsCancelled) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<int> finished{0};
  std::optional<GroupRun> run;
  bool ended = false;
  asio::co_spawn(io, run_group({{40, 1}, {60, 2}}, finished),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, GroupRun r) {
                   ended = true;
                   if (!e) run = std::move(r);
                 }));
  asio::steady_timer soon(io, std::chrono::milliseconds(5));
  soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(finished, 2);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->values, (std::vector<int>{1, 2}));
  EXPECT_EQ(run->finished_when_done, 2);
}

}  // namespace
