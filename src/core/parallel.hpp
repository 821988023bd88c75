#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime.hpp"

namespace runtime {

// Runs the tasks at the same time and gives their results in the order of
// the tasks, whatever order they finish in. The first exception is passed
// on once every task has finished.
template <class T>
task<std::vector<T>> all(std::vector<task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    std::mutex lock;
    std::vector<std::optional<T>> got;
    std::exception_ptr first;
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)> done;
    Shared(asio::any_io_executor ex, std::size_t n) : got(n), done(ex, n) {}
  };
  auto shared = std::make_shared<Shared>(ex, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(ex, std::move(tasks[i]), [shared, i](std::exception_ptr e, T v) {
      {
        std::lock_guard g(shared->lock);
        if (e && !shared->first) shared->first = e;
        if (!e) shared->got[i] = std::move(v);
      }
      shared->done.try_send(boost::system::error_code{}, i);
    });
  for (std::size_t n = 0; n < tasks.size(); ++n) co_await shared->done.async_receive(asio::use_awaitable);
  std::lock_guard g(shared->lock);
  if (shared->first) std::rethrow_exception(shared->first);
  std::vector<T> out;
  out.reserve(tasks.size());
  for (auto& v : shared->got) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace runtime
