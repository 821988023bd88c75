#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "core/runtime.hpp"

namespace corvantis::testing_support {

// Runs one coroutine on the system's runtime and waits for its result.
template <class T>
T run_task(runtime::task<T> t) {
  static std::once_flag started;
  std::call_once(started, [] { runtime::start(); });
  return boost::asio::co_spawn(runtime::io(), std::move(t), boost::asio::use_future).get();
}

}  // namespace corvantis::testing_support
