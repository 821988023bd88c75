#pragma once
// Internal to the HTTP layer: the HTTP/1.1 and HTTP/2 connection drivers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/http/request.hpp"
#include "core/http/router.hpp"

namespace corvantis::server::detail {

struct Life;

// A connection lives on one io_context, which one thread runs: its
// handlers never run at the same time, with no strand to pay for.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// Cancels the socket's reads and writes when the time is up; `fired` tells
// a time-out from other failures. A timer that expired just as the wait
// ended may still run its handler after the socket is gone: stopping (or
// destroying) the deadline disarms it first, so that handler does nothing.
class Deadline {
 public:
  explicit Deadline(Socket& s) : sock_(s), timer_(s.get_executor()) {}
  ~Deadline() { stop(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(std::chrono::steady_clock::duration after) {
    stop();
    state_ = std::make_shared<State>();
    timer_.expires_after(after);
    timer_.async_wait([&sock = sock_, st = state_](boost::system::error_code ec) {
      if (ec || !st->armed) return;
      st->fired = true;
      sock.cancel(ec);
    });
  }
  void stop() {
    if (!state_) return;
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return state_ && state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  Socket& sock_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The router every connection feeds.
const http::Router& router();

// Serves one HTTP/2 connection. `initial` holds bytes already read from the
// socket. With an upgraded request, that request is stream 1 and `settings`
// holds the decoded HTTP2-Settings header.
boost::asio::awaitable<void> serve_h2(Socket socket, std::string initial, http::Request* upgraded, std::string settings,
                                      Life* life = nullptr);

// `life`, when given, is the connection as the connection cap sees it (see
// limits.hpp): the drivers tell it when they wait between requests.

// Serves one HTTP/1.1 connection (which may upgrade to HTTP/2). `cancel` is
// bound to the connection coroutine's cancellation slot: emitting it ends
// the request being handled.
boost::asio::awaitable<void> serve_h1(Socket socket, std::string initial, boost::asio::cancellation_signal& cancel,
                                      Life* life = nullptr);

}  // namespace corvantis::server::detail
