#include "core/http/server.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>

#include "core/bound.hpp"
#include "core/http/conn.hpp"
#include "core/http/limits.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"

namespace corvantis::server {
namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Socket;
using Executor = detail::Executor;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bound::Bound<State> bound_state;

std::unique_ptr<tcp::acceptor>& acceptor() {
  return bound_state->acceptor;
}

// The restart route execs a new program, which must be able to bind again:
// no descriptor of ours may leak into it.
void cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// HTTP/2 with prior knowledge starts with its fixed preface; anything else is
// HTTP/1.1. Until the first byte the connection is idle (the cap may close
// it); a preface begun must then arrive within the read timeout.
asio::awaitable<void> connection(Socket sock, std::shared_ptr<asio::cancellation_signal> cancel,
                                 std::shared_ptr<detail::Life> life) {
  struct Leave {
    std::shared_ptr<detail::Life>& life;
    ~Leave() { detail::leave(life); }
  } leave{life};
  std::string initial;
  char buf[512];
  bool h2 = false;
  std::optional<detail::Deadline> deadline;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    detail::enter(life.get(), detail::Phase::head);
    detail::moved(life.get(), n);
    if (!deadline) {
      deadline.emplace(sock);
      deadline->start(detail::read_timeout());
    }
    initial.append(buf, n);
    auto m = std::min(initial.size(), kPreface.size());
    if (std::string_view(initial).substr(0, m) != kPreface.substr(0, m)) break;
    if (initial.size() >= kPreface.size()) {
      h2 = true;
      break;
    }
  }
  deadline->stop();
  // Nothing a client sends may end more than its own connection.
  try {
    if (h2)
      co_await detail::serve_h2(std::move(sock), std::move(initial), nullptr, {}, life.get());
    else
      co_await detail::serve_h1(std::move(sock), std::move(initial), *cancel, life.get());
  } catch (const std::exception& e) {
    logs::line("http: connection dropped: {}", e.what());
  } catch (...) {
    logs::line("http: connection dropped");
  }
}

// For tests only: the first N admissions fail as an allocation would
// (CORVANTIS_TEST_FAIL_ADMISSIONS=N).
void fail_for_test() {
  static std::atomic<std::int64_t> left{util::env_ms("CORVANTIS_TEST_FAIL_ADMISSIONS", 0)};
  if (left.load(std::memory_order_relaxed) > 0 && left.fetch_sub(1) > 0) throw std::bad_alloc();
}

// Failed admissions, logged at most once a second with how many failed.
class Failures {
 public:
  void note(std::string_view what) noexcept {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - *logged_ < std::chrono::seconds(1)) return;
    try {
      logs::line("http: {} connection(s) dropped at admission: {}", count_, what);
    } catch (...) {
      return;  // no memory for the line either: it is written next time
    }
    count_ = 0;
    logged_ = now;
  }

 private:
  std::size_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_;
};

// Takes one accepted connection in: registers it with the cap and starts
// serving it. Throws when memory runs out on the way; the connection has
// then left the cap's registry and its socket closes as the stack unwinds.
void admission(Socket& sock, const Executor& ex) {
  fail_for_test();
  cloexec(sock.native_handle());
  auto life = detail::admit(ex, sock.native_handle());
  if (!life) return;  // at the cap with every connection busy: this one is closed
  // Nothing of this connection runs yet, and admissions are made here one
  // at a time: no other thread can know of its place in the registry.
  struct Undo {
    std::shared_ptr<detail::Life> life;
    ~Undo() {
      if (life) detail::leave(life);
    }
  } undo{life};
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // The connection's cancellation signal ends a held request whose
  // client went away; it lives as long as the connection's coroutine.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto slot = cancel->slot();
  asio::co_spawn(ex, connection(std::move(sock), cancel, std::move(life)),
                 asio::bind_cancellation_slot(slot, [cancel](std::exception_ptr) {}));
  undo.life = nullptr;
}

// Accepts until the process ends: a connection that cannot be taken in is
// closed, and the next one is served.
asio::awaitable<void> accept_loop() {
  auto& acc = *acceptor();
  Failures failures;
  for (;;) {
    bool pause = false, accepted = false;
    try {
      const auto ex = runtime::next_io().get_executor();
      Socket sock(ex);
      boost::system::error_code ec;
      co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      accepted = !ec;
      if (ec) {
        pause = true;  // out of descriptors or a transient failure
      } else {
        admission(sock, ex);
      }
    } catch (const std::exception& e) {
      failures.note(e.what());
      pause = !accepted;  // the accept itself failed: not again at once
    } catch (...) {
      failures.note("unknown failure");
      pause = !accepted;
    }
    if (!pause) continue;
    // Wait a little and go on; a wait that cannot be had is skipped.
    try {
      asio::steady_timer t(runtime::io(), std::chrono::milliseconds(50));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
    }
  }
}

}  // namespace

std::expected<void, std::string> bind(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  auto host = address.substr(0, colon);
  auto port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected("invalid port value");

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(runtime::io());
    auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) return std::unexpected("could not resolve to any address");

  std::string last;
  for (const auto& ep : endpoints) {
    auto acc = std::make_unique<tcp::acceptor>(runtime::io());
    acc->open(ep.protocol(), ec);
    if (!ec) {
      cloexec(acc->native_handle());
      acc->set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(128, ec);
    if (!ec) {
      acceptor() = std::move(acc);
      return {};
    }
    last = ec.message();
  }
  return std::unexpected(last);
}

void bind(State& state) {
  bound_state.bind(state);
}

State& detail::state() {
  return *bound_state;
}

const http::Router& detail::router() {
  return *bound_state->router;
}

void serve(std::shared_ptr<const http::Router> router) {
  bound_state->router = std::move(router);
  detail::set_connection_cap();
  asio::co_spawn(runtime::io(), accept_loop(), [](std::exception_ptr e) {
    if (e) logs::line("http: the listener stopped");
  });
}

unsigned short bound_port() {
  boost::system::error_code ec;
  return acceptor() ? acceptor()->local_endpoint(ec).port() : 0;
}

}  // namespace corvantis::server
