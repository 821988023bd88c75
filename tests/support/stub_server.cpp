/*
 * Runs an HTTP server on a loopback port that records each request it reads and answers with what
 * a test's handler returns. One thread accepts connections and gives each its own serving thread,
 * which loops through read, log, handler and reply until the connection ends. The destructor takes
 * this down in order: it stops accepting, shuts down the connections, then joins the serving
 * threads.
 */
#include "support/stub_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

namespace corvantis::testing_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// mu guards log, threads and open_fds. The handler runs outside it, so a slow one does not hold up
// other connections, but its calls can overlap when several are open.
struct StubServer::Impl {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  Handler handler;
  mutable std::mutex mu;
  std::vector<Request> log;
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::vector<int> open_fds;

  void serve(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(sock, buf, req, ec);
      // Also the normal way out: the client closed the connection, or the destructor shut the
      // socket down.
      if (ec) return;
      Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // With names lower-cased, "Content-Type" is found as "content-type"; a repeated header
        // keeps its last value.
        r.headers[name] = std::string(f.value());
      }
      {
        std::lock_guard lock(mu);
        log.push_back(r);
      }
      auto out = handler(r);
      if (out.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
      if (!out.content_type.empty()) res.set(bhttp::field::content_type, out.content_type);
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = out.body;
      // Sets Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

StubServer::StubServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(impl->ctx);
      impl->acceptor.accept(sock, ec);
      // Tested before ec, so the destructor's wake-up connection is dropped rather than served.
      if (impl->stopping) return;
      if (ec) continue;
      std::lock_guard lock(impl->mu);
      impl->open_fds.push_back(sock.native_handle());
      impl->threads.emplace_back([impl, s = std::move(sock)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

StubServer::~StubServer() {
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket s(impl_->ctx);
    s.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  // Moved out so that the joins run without mu: a serving thread takes mu to log its request, and
  // joining while holding it could deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    // A client may keep its connection open: end every connection so that
    // each serving thread returns.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
}

std::vector<StubServer::Request> StubServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace corvantis::testing_support
