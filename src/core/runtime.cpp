#include "core/runtime.hpp"

#include "core/json_fast.hpp"
#include "core/log.hpp"
#include "core/os.hpp"
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace corvantis::runtime {
namespace {

// One line for a failure nothing else catches; the line itself may fail
// for want of memory, and then there is nothing more to do.
void log_failure(std::exception_ptr ep) noexcept {
  try {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      logs::line("runtime: {}", e.what());
    } catch (...) {
      logs::line("runtime: unknown failure");
    }
  } catch (...) {
  }
}

// Threads are started when more jobs wait than threads are idle or on their
// way, and leave after a while without work; the cap only guards against a
// runaway.
class Pool {
 public:
  void submit(std::move_only_function<void()> fn) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ > 0) cv_.notify_one();
    // Each idle thread, and each thread on its way, takes a job: a job
    // beyond them gets a thread of its own. (A woken thread counts as idle
    // until it runs, so a burst that started no thread while one counted as
    // idle would land on the few idle ones, one job after another.)
    if (jobs_.size() <= static_cast<std::size_t>(idle_ + starting_) || threads_ >= kMaxThreads) return;
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      ++starting_;
    } catch (...) {
      // No thread to be had (memory, a limit on threads): a running one
      // takes the job once it is free; with none running, the caller fails.
      if (threads_ > 0) return;
      jobs_.pop_back();
      throw;
    }
  }

 private:
  static constexpr int kMaxThreads = 1024;

  void work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A job that lets a failure out (a failed allocation) ends itself, never
      // the thread, which would end the process.
      try {
        job();
      } catch (...) {
        log_failure(std::current_exception());
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // started, not yet at the queue
};

Pool& pool() {
  static auto* p = new Pool;  // outlives every detached worker thread
  return *p;
}

// One io_context per core, never destroyed: detached threads may still run
// them while the process exits. The work guards keep the threads running
// while nothing is pending yet. A concurrency hint of 1 lets each thread
// keep the work it posts to itself in a queue of its own.
struct Context {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

std::vector<std::unique_ptr<Context>>& contexts() {
  static auto* all = [] {
    auto* v = new std::vector<std::unique_ptr<Context>>;
    for (unsigned i = 0, n = cores(); i < n; ++i) v->push_back(std::make_unique<Context>());
    return v;
  }();
  return *all;
}

// A completion handler that throws unwinds out of run(); the thread logs
// it and goes back to work, so that one bad event never ends the process.
void run_io(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log_failure(std::current_exception());
    }
  }
}

}  // namespace

unsigned cores() {
  // The cores this process may run on, not all the machine has.
  if (const auto n = os::affinity_cores()) return std::max(1u, *n);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Timers and background tasks share one io_context run by one thread per
// core, as they always have: a task may count on others running beside it.
struct Shared {
  asio::io_context io{static_cast<int>(cores())};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

Shared& shared() {
  static auto* s = new Shared;
  return *s;
}

asio::io_context& io() {
  return shared().io;
}

asio::io_context& next_io() {
  static std::atomic<std::size_t> turn{0};
  auto& all = contexts();
  return all[turn.fetch_add(1, std::memory_order_relaxed) % all.size()]->io;
}

void submit(std::move_only_function<void()> fn) {
  pool().submit(std::move(fn));
}

namespace detail {

bool retry_resume(unsigned attempt) {
  if (attempt == 0) {
    try {
      logs::line("runtime: no memory to resume a task; trying again");
    } catch (...) {
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000u, 10u << std::min(attempt, 7u))));
  return true;
}

}  // namespace detail

void start() {
  for (unsigned i = 0, n = cores(); i < n; ++i) std::thread(run_io, std::ref(shared().io)).detach();
  for (auto& c : contexts()) std::thread(run_io, std::ref(c->io)).detach();
}

void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void spawn(task<void> t, std::string name) {
  asio::co_spawn(io(), std::move(t), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      logs::line("{}: {}", name, e.what());
    } catch (...) {
      logs::line("{}: unknown failure", name);
    }
  });
}

// Replies of a hundred kilobytes and more (the approvals list with hundreds
// of held prompts, transcripts) would otherwise each be mapped and unmapped,
// and freed memory handed back after every one: both are slow on virtual
// machines. A few megabytes kept at hand cost little against that.
// Each thread that allocates may otherwise get an arena of its own (eight
// per core), and memory freed in one arena serves no other: a burst of large
// bodies spread over many arenas stays resident. A few arenas, trimmed after
// large requests (release_memory_soon), keep the process small.
void tune_malloc() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 4);
#endif
}

void release_memory_soon() {
#ifdef __GLIBC__
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(io(), std::chrono::milliseconds(200));
  timer->async_wait([timer](boost::system::error_code) {
    pending = false;
    // Trimming walks every arena: not on an io thread. The JSON readers'
    // large parsers go first, so that their memory is trimmed too.
    submit([] {
      json_fast::release();
      malloc_trim(0);
    });
  });
#endif
}

task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace corvantis::runtime
