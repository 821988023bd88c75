#pragma once
// Internal to the HTTP layer: what bounds the resources clients can hold.
// Read timeouts, one budget for the request bodies held in memory across
// all connections, and a cap on open connections that closes the ones idle
// longest first.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

namespace corvantis::server::detail {

// How long a request head may take to arrive once it has begun, and how
// long a body may go without a byte (CORVANTIS_HTTP_READ_MS, default 10 s).
std::chrono::milliseconds read_timeout();

// Bytes of request bodies held in memory at once, over all connections
// (CORVANTIS_BODY_MEMORY, default 48 MiB: a few uploads of the largest
// route limit), and how long a body may wait for room before it is refused
// (CORVANTIS_BODY_WAIT_MS, default 10 s).
std::size_t body_budget();
std::chrono::milliseconds body_wait();

// A share of the body budget, handed back when it is destroyed.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  // Grows the share to `total` bytes (at most the whole budget), waiting up
  // to body_wait() for room; false when there was none. Bodies that asked
  // first get room first.
  boost::asio::awaitable<bool> grow(std::size_t total);
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  std::size_t bytes_ = 0;
};

// The body budget's bytes in use now (for tests).
std::size_t bodies_held();

// One accepted connection as the connection cap sees it. `idle` is called
// between requests (nothing of the next one has arrived), `busy` as soon as
// bytes arrive; both accept a null life (connections served without the
// cap, as the fuzz targets do).
struct Life {
  Life(boost::asio::io_context::executor_type e, int f) : ex(e), fd(f) {}
  boost::asio::io_context::executor_type ex;
  int fd = -1;
  std::atomic<std::int64_t> idle_since{0};  // steady clock, ns; 0 while busy
  bool ended = false;                       // on the connection's own thread only
  bool evicting = false;                    // under the registry's lock
  std::list<std::shared_ptr<Life>>::iterator at;
};
void idle(Life* life);
void busy(Life* life);

// Raises the soft descriptor limit to the hard one and sets the connection
// cap below it (CORVANTIS_MAX_CONNECTIONS overrides), keeping room for the
// files, pipes and outside connections of the server itself.
void set_connection_cap();
std::size_t connection_cap();

// Registers an accepted connection. At the cap, the connection idle longest
// is closed to make room; when none is idle, the new one is refused (null).
std::shared_ptr<Life> admit(boost::asio::io_context::executor_type ex, int fd);
// Unregisters it; called on its own thread, before its socket is closed.
void leave(const std::shared_ptr<Life>& life);

}  // namespace corvantis::server::detail
