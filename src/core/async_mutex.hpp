#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/runtime.hpp"

namespace corvantis::runtime {

// A lock that may be held across a co_await (an outside call), so that
// concurrent requests queue behind the one that fetches and then share its
// result. Waiters get it in the order they asked; no thread is held.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  task<Guard> lock() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock g(m_);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          auto resume = [h = std::move(handler), work = std::move(work)]() mutable {
            auto ex = work.get_executor();
            asio::post(ex, std::move(h));
          };
          if (held_) {
            waiters_.emplace_back(std::move(resume));
            return;
          }
          held_ = true;
          g.unlock();
          resume();
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock g(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    g.unlock();
    next();  // the lock passes straight to the next waiter
  }

  std::mutex m_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace corvantis::runtime
