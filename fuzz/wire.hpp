#pragma once
// Bytes from a client through a real loopback connection into the HTTP/1.1
// or HTTP/2 driver and the router (with the echo table): the client sends the
// input, closes its sending side and reads until the server closes.
#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "core/http/conn.hpp"
#include "core/http/server.hpp"
#include "fuzz.hpp"
#include "routes.hpp"

namespace corvantis::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Wire { h1, h2 };

// libFuzzer's once-a-second SIGALRM interrupts blocking calls: an
// interrupted connect goes on in the kernel (wait for it to finish), an
// interrupted accept is simply tried again.
inline void connect_through_signals(tcp::socket& client, const tcp::endpoint& to) {
  boost::system::error_code ec;
  client.connect(to, ec);
  if (ec == asio::error::interrupted || ec == asio::error::in_progress || ec == asio::error::already_started) {
    pollfd p{client.native_handle(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(client.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    ec = err ? boost::system::error_code(err, boost::system::system_category()) : boost::system::error_code();
  }
  if (ec) throw boost::system::system_error(ec, "connect");
}

template <class Acceptor, class Sock>
void accept_through_signals(Acceptor& acceptor, Sock& sock) {
  boost::system::error_code ec;
  do acceptor.accept(sock, ec);
  while (ec == asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec, "accept");
}

inline void exchange(Wire wire, std::string_view bytes) {
  static asio::io_context ctx;
  static tcp::acceptor acceptor = [] {
    process();
    server::serve(std::make_shared<const http::Router>(routes()));
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a;
  }();
  tcp::socket client(ctx);
  connect_through_signals(client, acceptor.local_endpoint());
  // As the server does: the connection runs on its socket's io_context, with
  // a cancellation signal bound to its coroutine.
  server::detail::Socket server_side(ctx.get_executor());
  asio::cancellation_signal cancel;
  accept_through_signals(acceptor, server_side);

  Watch watch(ctx, 2);
  auto serve = [&]() -> asio::awaitable<void> {
    try {
      if (wire == Wire::h2)
        co_await server::detail::serve_h2(std::move(server_side), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
                                          nullptr, {});
      else
        co_await server::detail::serve_h1(std::move(server_side), {}, cancel);
    } catch (const std::exception&) {
      // The server logs and drops such a connection; nothing else may escape.
    }
    watch.done();
  };
  auto talk = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    client.shutdown(tcp::socket::shutdown_send, ec);
    char buf[16384];
    for (;;) {
      co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    watch.done();
  };
  asio::co_spawn(ctx, serve(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(ctx, talk(), asio::detached);
  // A server that has not closed within the bound after its client stopped
  // sending hangs.
  watch.run(std::chrono::seconds(5));
}

}  // namespace corvantis::fuzz
