#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

// Tasks that run at the same time are started as one parallel group of
// `runtime::job`s, waited for by `wait_all`:
//
//   std::vector<runtime::Job<json>> jobs;
//   for (…) jobs.push_back(runtime::job(ex, read(…)));
//   std::vector<json> values = co_await runtime::wait_all(std::move(jobs));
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

// What waiting for a list of jobs of one completion signature gives.
template <class Signature>
struct JobsValue;
template <class T>
struct JobsValue<void(std::exception_ptr, T)> {
  using type = std::vector<T>;
};
template <>
struct JobsValue<void(std::exception_ptr)> {
  using type = void;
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

namespace detail {
inline std::exception_ptr first_error(std::span<const std::size_t> order, std::span<const std::exception_ptr> errors) {
  for (const auto i : order)
    if (errors[i]) return errors[i];
  return nullptr;
}
}  // namespace detail

// Runs the jobs at once and, once every one has finished, gives their values
// in the jobs' order, or passes on the exception of the job that failed
// first: a failing job never leaves the others running unwatched. No jobs
// give nothing at once (a group of none would never complete).
template <class J>
auto wait_all(std::vector<J> jobs) -> task<typename detail::JobsValue<asio::completion_signature_of_t<J>>::type> {
  using Value = typename detail::JobsValue<asio::completion_signature_of_t<J>>::type;
  if (jobs.empty()) co_return Value();
  // The group is named before the co_await, so its operations stay on the
  // heap (see `blocking` on what g++ 12 does to objects inside a co_await
  // expression).
  auto group = asio::experimental::make_parallel_group(std::move(jobs));
  if constexpr (std::is_void_v<Value>) {
    auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (auto e = detail::first_error(order, errors)) std::rethrow_exception(e);
  } else {
    auto [order, errors, values] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (auto e = detail::first_error(order, errors)) std::rethrow_exception(e);
    co_return std::move(values);
  }
}

// Awaits `op` on a strand of its own. The branches of an awaitable operator
// (`a || b`, `a && b`) cancel one another when one ends first or fails,
// which is safe only while they never run at the same time: on the
// io_context's many threads one branch could be completing on one thread
// while the other cancels it from another, and touch what was just freed.
template <class T>
task<T> on_strand(task<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace corvantis::runtime
