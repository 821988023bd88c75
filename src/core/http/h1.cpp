#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "core/base64.hpp"
#include "core/http/conn.hpp"
#include "core/http/router.hpp"
#include "core/util.hpp"

namespace server::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Learns when the client of a held request goes away: once the request is
// read, a readable socket with nothing to read means the peer closed it.
struct Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(Socket& s) : sock(s) {}
  Socket& sock;
  asio::cancellation_signal signal;
  bool finished = false;
  bool waiting = false;
  bool gone = false;

  void arm() {
    if (finished || waiting) return;
    waiting = true;
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->waiting = false;
      if (ec || self->finished) return;
      char c;
      auto n = ::recv(self->sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->gone = true;
        self->signal.emit(asio::cancellation_type::terminal);
      } else if (n < 0) {
        self->arm();
      }
      // n > 0: the next request is already arriving; it is read after this one.
    });
  }

  void finish() {
    finished = true;
    if (waiting) {
      boost::system::error_code ec;
      sock.cancel(ec);
    }
  }
};

bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i <= list.size()) {
    auto j = list.find(',', i);
    auto item = util::trim(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (beast::iequals(item, token)) return true;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return false;
}

void split_target(http::Request& req) {
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query_string = req.target.substr(q + 1);
}

template <class Body>
void fill(bhttp::response<Body>& res, const http::Reply& reply) {
  res.result(reply.status);
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
}

asio::awaitable<void> linger(Socket& sock) {
  asio::steady_timer timer(sock.get_executor(), std::chrono::seconds(2));
  timer.async_wait([&sock](boost::system::error_code ec) {
    if (!ec) sock.cancel(ec);
  });
  std::size_t dropped = 0;
  char buf[65536];
  while (dropped < 64 * 1024 * 1024) {
    boost::system::error_code ec;
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.cancel();
}

}  // namespace

asio::awaitable<void> serve_h1(Socket sock, std::string initial) {
  beast::flat_buffer buf;
  {
    auto mb = buf.prepare(initial.size());
    asio::buffer_copy(mb, asio::buffer(initial));
    buf.commit(initial.size());
  }
  for (;;) {
    auto hp = std::make_unique<bhttp::request_parser<bhttp::empty_body>>();
    hp->header_limit(64 * 1024);
    hp->body_limit(boost::none);  // each route sets its own limit when it reads the body
    boost::system::error_code ec;
    co_await bhttp::async_read_header(sock, buf, *hp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        static constexpr std::string_view too_big =
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(too_big), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }

    http::Request req;
    const auto& h = hp->get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    split_target(req);
    for (const auto& f : h) req.headers.emplace_back(util::lower(f.name_string()), std::string(f.value()));
    const bool keep_alive = h.keep_alive();
    const unsigned version = h.version();
    const bool has_body = hp->chunked() || (hp->content_length() && *hp->content_length() > 0);
    const bool expect_continue = beast::iequals(req.header("expect").value_or(""), "100-continue");

    // Upgrade to HTTP/2 (h2c) for a request without a body.
    if (!has_body && has_token(req.header("upgrade").value_or(""), "h2c")) {
      if (auto settings = base64::decode_url(util::trim(req.header("http2-settings").value_or("")))) {
        static constexpr std::string_view switching =
            "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(switching), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string rest(static_cast<const char*>(buf.data().data()), buf.data().size());
        co_await serve_h2(std::move(sock), std::move(rest), &req, std::move(*settings));
        co_return;
      }
    }

    auto watch = std::make_shared<Watch>(sock);
    bool body_done = !has_body;
    http::BodySource source;
    if (!hp->chunked() && hp->content_length()) source.length = static_cast<std::size_t>(*hp->content_length());
    source.read = [&](std::size_t limit) -> asio::awaitable<std::pair<http::BodySource::Fail, std::string>> {
      using Fail = http::BodySource::Fail;
      boost::system::error_code rec;
      if (expect_continue) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, rec));
        if (rec) co_return std::pair{Fail::io, std::string()};
      }
      bhttp::request_parser<bhttp::string_body> p(std::move(*hp));
      p.body_limit(limit);
      co_await bhttp::async_read(sock, buf, p, asio::redirect_error(asio::use_awaitable, rec));
      if (rec == bhttp::error::body_limit) co_return std::pair{Fail::too_large, std::string()};
      if (rec) co_return std::pair{Fail::io, std::string()};
      body_done = true;
      watch->arm();
      co_return std::pair{Fail::none, std::move(p.get().body())};
    };
    if (!has_body) watch->arm();

    http::Routed routed;
    try {
      routed = co_await asio::co_spawn(sock.get_executor(), router().dispatch(req, source),
                                       asio::bind_cancellation_slot(watch->signal.slot(), asio::use_awaitable));
    } catch (const std::exception&) {
      // The client went away, or the operation stopped without a reply.
      watch->finish();
      co_return;
    }
    watch->finish();
    if (watch->gone) co_return;

    const bool keep = keep_alive && body_done;
    auto& reply = routed.reply;
    if (req.method == "HEAD") {
      bhttp::response<bhttp::empty_body> res;
      res.version(version);
      fill(res, reply);
      res.content_length(reply.body.size());
      res.keep_alive(keep);
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      co_await bhttp::async_write(sock, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      bhttp::response<bhttp::string_body> res;
      res.version(version);
      fill(res, reply);
      res.body() = std::move(reply.body);
      res.prepare_payload();
      res.keep_alive(keep);
      co_await bhttp::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    if (!keep) {
      sock.shutdown(asio::socket_base::shutdown_send, ec);
      // A body we did not read may still be arriving: take and drop it for a
      // while, so that closing does not reset the connection before the
      // client has read our answer.
      if (!body_done) co_await linger(sock);
      co_return;
    }
  }
}

}  // namespace server::detail
