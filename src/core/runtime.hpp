#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

// The one asynchronous runtime: an io_context run by one thread per core, and
// a growing pool of threads for blocking work (file scans, child processes,
// blocking outside calls). Handlers and background tasks are coroutines.
namespace runtime {

namespace asio = boost::asio;
template <class T = void>
using task = asio::awaitable<T>;

asio::io_context& io();

// Runs `fn` on the blocking pool. The pool grows as work arrives, so a job
// that waits a long time never holds up another one.
void submit(std::move_only_function<void()> fn);

// Starts one thread per core running the io_context; they run until the
// process ends.
void start();
// Blocks the calling thread for good (the server never stops by itself).
[[noreturn]] void wait_forever();

// Starts a detached background task; an exception it lets out is written to
// standard error as "name: what".
void spawn(task<void> t, std::string name);

// Waits without holding a thread.
task<void> sleep(std::chrono::milliseconds d);

namespace detail {
template <class R>
using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

// co_await blocking(fn): runs fn on the blocking pool and resumes the caller
// on its own executor with fn's result (or its exception).
template <class F>
auto blocking(F fn) -> task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = detail::Result<R>;
  // Closures never sit as temporaries inside a co_await expression: g++ 12
  // destroys such a temporary twice. Callers of blocking name theirs too.
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr ep;
          std::optional<V> value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), ep, value = std::move(value)]() mutable {
            std::move(handler)(ep, std::move(value));
          });
        });
      };
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<V>)>(std::move(initiate),
                                                                                       asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace runtime
