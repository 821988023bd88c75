#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The one asynchronous runtime: a shared io_context for background work, one
// io_context per core for connections, and a growing pool of threads for
// blocking work (file scans, child processes,
// blocking outside calls). Handlers and background tasks are coroutines.
namespace corvantis::runtime {

namespace asio = boost::asio;
template <class T = void>
using task = asio::awaitable<T>;

// The io_context for timers, background tasks and anything not tied to one
// connection, run by one thread per core. Every io_context takes posts from
// any thread, so an object of one may be used from a coroutine running on
// another.
asio::io_context& io();

// The io_context for the next connection, round robin over one per core: a
// connection's work stays on one thread, and the threads never contend for
// one queue or wake each other.
asio::io_context& next_io();

// The cores this process may run on (taskset and cgroups included).
unsigned cores();

// Runs `fn` on the blocking pool. The pool grows as work arrives, so a job
// that waits a long time never holds up another one. Throws when the job
// cannot be queued, or no thread runs at all and none can be started.
void submit(std::move_only_function<void()> fn);

// Starts the threads of io() and one thread per connection io_context; they
// run until the process ends.
void start();
// Blocks the calling thread for good (the server never stops by itself).
[[noreturn]] void wait_forever();

// Starts a detached background task; an exception it lets out is written to
// standard error as "name: what".
void spawn(task<void> t, std::string name);

// After a large request: hands the memory it freed back to the system a
// moment later (once, however many ask meanwhile), so that a burst of large
// bodies does not stay resident.
void release_memory_soon();

// The allocator's settings for this process (at start, before any thread):
// large blocks mapped on their own, a few arenas. Benchmarks that stand for
// the server's work take the same.
void tune_malloc();

// Waits without holding a thread.
task<void> sleep(std::chrono::milliseconds d);

namespace detail {
template <class R>
using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}  // namespace detail

namespace detail {

// Where a pool job leaves its outcome for the coroutine that waits on it.
// The coroutine takes the value itself once it runs again, so that a failure
// while the value is handed over (a copy that takes memory) reaches it as an
// exception rather than ending a pool thread.
template <class V>
struct Outcome {
  std::optional<V> value;
  std::exception_ptr error;
};

// The waiting coroutine's completion, kept where a failed attempt to resume
// it does not lose it.
template <class Handler>
struct Waiter {
  explicit Waiter(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Whether to try again to resume a coroutine after a failure to queue its
// completion (there was no memory for it); pauses a while first, logs once.
// A coroutine given up on would wait for good, so the answer is always yes.
bool retry_resume(unsigned attempt);

// Queues the coroutine's completion on its own executor.
template <class Handler>
void resume(const std::shared_ptr<Waiter<Handler>>& w) {
  for (unsigned attempt = 0;; ++attempt) {
    try {
      asio::post(w->work.get_executor(), [w] { std::move(w->handler)(); });
      return;
    } catch (...) {
      if (!retry_resume(attempt)) return;
    }
  }
}

template <class F>
auto blocking_job(std::unique_ptr<F> job) -> task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The coroutine's frame outlives the job: the job holds the completion
  // that resumes it. Only pointers are captured (see blocking() below).
  Outcome<Result<R>> outcome;
  auto* out = &outcome;
  F* fn = job.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [fn, out](auto handler) {
        auto w = std::make_shared<Waiter<decltype(handler)>>(std::move(handler));
        try {
          submit([w, fn, out] {
            try {
              if constexpr (std::is_void_v<R>) {
                (*fn)();
                out->value.emplace();
              } else {
                out->value.emplace((*fn)());
              }
            } catch (...) {
              out->error = std::current_exception();
            }
            resume(w);
          });
        } catch (...) {
          // No room for the job, nor a thread to run it: the caller fails.
          out->error = std::current_exception();
          asio::post(w->work.get_executor(), [w] { std::move(w->handler)(); });
        }
      },
      asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace detail

// co_await blocking(fn): runs fn on the blocking pool and resumes the caller
// on its own executor with fn's result (or its exception).
//
// g++ 12 relocates closure objects bytewise when they are coroutine
// parameters or temporaries inside a co_await expression, which corrupts the
// strings and maps they capture. So: name a capturing lambda before the
// co_await and pass it with std::move (`auto job = [x = std::move(x)] {…};
// co_await blocking(std::move(job));`); blocking() itself is plain code that
// moves the closure to the heap, and only a pointer enters the coroutine.
template <class F>
auto blocking(F&& fn) -> task<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::blocking_job(std::make_unique<std::decay_t<F>>(std::forward<F>(fn)));
}

}  // namespace corvantis::runtime
