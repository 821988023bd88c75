#pragma once
// Internal to the HTTP layer: the HTTP/1.1 and HTTP/2 connection drivers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/http/request.hpp"
#include "core/http/router.hpp"

namespace corvantis::server::detail {

struct Life;

// A connection lives on one io_context, which one thread runs: its
// handlers never run at the same time, with no strand to pay for.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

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
