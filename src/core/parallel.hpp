#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "core/runtime.hpp"

// Tasks that run at the same time are started as one parallel group
// (asio::experimental::make_parallel_group) of `runtime::job`s:
//
//   std::vector<runtime::Job<json>> jobs;
//   for (…) jobs.push_back(runtime::job(ex, read(…)));
//   auto group = asio::experimental::make_parallel_group(std::move(jobs));
//   auto [order, errors, values] =
//       co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
//   if (auto e = runtime::first_error(order, errors)) std::rethrow_exception(e);
//
// The ranged form is the one to use, with the group named before the
// co_await: the operations then stay on the heap (see `blocking` on what
// g++ 12 does to objects inside a co_await expression). A group of no
// operations never completes: do not wait on an empty one.
namespace corvantis::runtime {

namespace detail {
template <class T>
struct JobSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct JobSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// `t` as one operation of a parallel group, started on `ex` when the group
// starts. A group whose caller is cancelled (its client went away) passes
// the cancellation on to its operations; a job does not take it and runs to
// its end, since the answers it leaves in caches serve the next caller. The
// group, and so its caller, completes once every job has.
template <class T>
auto job(asio::any_io_executor ex, task<T> t) {
  return asio::async_initiate<const asio::deferred_t&, typename detail::JobSignature<T>::type>(
      [](auto handler, asio::any_io_executor ex, task<T> t) {
        asio::co_spawn(std::move(ex), std::move(t),
                       asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      asio::deferred, std::move(ex), std::move(t));
}

template <class T>
using Job = decltype(job(std::declval<asio::any_io_executor>(), std::declval<task<T>>()));

// The exception of the job that failed first, or null when none did: the
// caller passes it on once every job has finished, so that a failing job
// never leaves the others running unwatched.
inline std::exception_ptr first_error(std::span<const std::size_t> order, std::span<const std::exception_ptr> errors) {
  for (const auto i : order)
    if (errors[i]) return errors[i];
  return nullptr;
}

}  // namespace corvantis::runtime
