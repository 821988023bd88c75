#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "core/runtime.hpp"

// A lock that may be held across a co_await (an outside call, a child
// process): waiters suspend instead of blocking a thread.
namespace async_lock {

class Lock {
 public:
  // Released when it goes out of scope.
  class Held {
   public:
    explicit Held(Lock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    Lock* lock_;
  };

  Lock() : slot_(runtime::io().get_executor(), 1) {}

  // Waits until no one else holds the lock.
  runtime::task<Held> acquire() {
    co_await slot_.async_send(boost::system::error_code{}, runtime::asio::use_awaitable);
    co_return Held(this);
  }

 private:
  void release() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  // One token fits: holding the lock is having put it in.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace async_lock
