#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/limits.hpp"
#include "core/http/replies.hpp"
#include "core/http/router.hpp"

// The loopback HTTP server: HTTP/1.1 and HTTP/2 without TLS (prior knowledge
// or "Upgrade: h2c") on one listener, both feeding the one router.
namespace corvantis::server {

// The HTTP layer's process state: src/app builds it and binds it once,
// before the listener is bound. Connections on io threads use it until the
// process ends.
struct State {
  detail::Budget bodies;                        // request bodies held in memory, all connections
  detail::Registry connections;                 // the open connections, for the connection cap
  detail::HeldBound held;                       // the held-request bound (hold)
  detail::Replies replies;                      // replies that wait for their clients, all connections
  std::atomic<std::size_t> h2_header_bytes{0};  // header bytes of HTTP/2 requests being read
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<const http::Router> router;  // set by serve
};
void bind(State& state);

// Binds "host:port". The error is the bind's or the resolver's description.
std::expected<void, std::string> bind(std::string_view address);

// Accepts connections on the bound listener until the process ends, each
// request going to the router.
void serve(std::shared_ptr<const http::Router> router);

// The port the listener is bound to (useful when asked for port 0).
unsigned short bound_port();

// A request held open for a long wait (a permission prompt waiting for the
// operator). Held requests have a bound of their own, by count and by bytes
// of their input (CORVANTIS_HELD_HOOKS, CORVANTIS_HELD_HOOK_MEMORY): a
// request takes its place once its body has been read whole, weighed by
// its real size, and within the bound the connection cap never closes its
// connection to make room. Handed back when destroyed.
class Hold {
 public:
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&&) = delete;
  ~Hold();

 private:
  friend std::optional<Hold> hold(const http::Request& req, std::size_t bytes);
  Hold(std::shared_ptr<detail::Life> life, std::size_t bytes);
  std::shared_ptr<detail::Life> life_;
  std::size_t bytes_ = 0;
  bool held_ = false;
};

// Takes a place within the bound for `req`, whose input is `bytes` long;
// none when the bound is full. Called on the request's own connection
// thread, while its handler runs.
std::optional<Hold> hold(const http::Request& req, std::size_t bytes);

// Whether the requests held now leave room for one more of `bytes`: what a
// request's head can tell before its body is read.
bool may_hold(std::size_t bytes);

}  // namespace corvantis::server
