#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <optional>
#include <span>

#include "core/base64.hpp"
#include "core/http/conn.hpp"
#include "core/http/limits.hpp"
#include "core/http/replies.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"

namespace corvantis::server::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Learns when the client of a held request goes away: once the request is
// read, a readable socket with nothing to read means the peer closed its
// side. It may only have half-closed and still wait for the answer, so an
// HTTP/1.1 peer is sent an interim 102: a peer that closed for good answers
// it with a reset, a half-closed one ignores it and keeps reading. One watch
// serves every request of a connection; callbacks left over from an earlier
// request know it by its number and do nothing.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(Socket& s, asio::cancellation_signal& c) : sock(s), cancel(c) {}
  Socket& sock;
  asio::cancellation_signal& cancel;  // bound to the connection coroutine
  std::optional<asio::steady_timer> timer;
  unsigned version = 11;
  std::uint64_t request = 0;  // the number of the request being watched
  std::uint64_t waiting = 0;  // the request a wait on the socket is for, or 0
  bool finished = true;
  bool gone = false;
  bool probed = false;  // an interim reply went out: the final one still may

  void begin(unsigned v) {
    ++request;
    version = v;
    finished = gone = probed = false;
  }

  // Starts watching once the handler first waits: the posted call runs only
  // when the connection's coroutine is suspended, so a reply made at once
  // never costs a wait on the socket.
  void arm_soon() {
    asio::post(sock.get_executor(), [self = shared_from_this(), r = request] {
      if (r == self->request) self->arm();
    });
  }

  void arm() {
    if (finished || waiting == request) return;
    waiting = request;
    const auto r = request;
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), r](boost::system::error_code ec) {
      if (self->waiting == r) self->waiting = 0;
      if (ec || r != self->request || self->finished) return;
      switch (self->peek()) {
        case Peer::closed:
          self->half_closed();
          break;
        case Peer::reset:
          self->leave();
          break;
        case Peer::quiet:
          self->arm();
          break;
        case Peer::sending:
          break;  // the next request is already arriving; it is read after this one
      }
    });
  }

  void finish() {
    finished = true;
    boost::system::error_code ec;
    if (timer) timer->cancel();
    if (waiting) sock.cancel(ec);
  }

 private:
  enum class Peer { sending, quiet, closed, reset };

  Peer peek() {
    char c;
    auto n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peer::sending;
    if (n == 0) return Peer::closed;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::quiet : Peer::reset;
  }

  void leave() {
    gone = true;
    cancel.emit(asio::cancellation_type::terminal);
  }

  void half_closed() {
    // An HTTP/1.0 peer may not be sent an interim reply; its request simply
    // runs to its end.
    if (version < 11) return;
    static constexpr std::string_view processing = "HTTP/1.1 102 Processing\r\n\r\n";
    // On the connection's thread and before the final reply: the two never
    // interleave. A short write is as good as a closed peer.
    auto n = ::send(sock.native_handle(), processing.data(), processing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(processing.size())) {
      if (n > 0) probed = true;
      leave();
      return;
    }
    probed = true;
    poll();
  }

  // After the end of input a read reports no error, and the socket stays
  // readable all along: the reset of a closed peer shows only in the
  // connection's state. Look again after a while.
  void poll() {
    if (!timer) timer.emplace(sock.get_executor());
    timer->expires_after(std::chrono::milliseconds(100));
    timer->async_wait([self = shared_from_this(), r = request](boost::system::error_code ec) {
      if (ec || r != self->request || self->finished) return;
      if (self->reset())
        self->leave();
      else
        self->poll();
    });
  }

  bool reset() {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state == TCP_CLOSE;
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

// Origin form ("/path?query") or absolute form ("http://host/path?query",
// which proxies send and servers must accept): routed by its path either way.
void split_target(http::Request& req) {
  std::string_view t = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() < scheme.size() || util::lower(t.substr(0, scheme.size())) != scheme) continue;
    auto rest = t.substr(scheme.size());
    auto end = rest.find_first_of("/?#");
    req.target_authority = std::string(rest.substr(0, end));
    t = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    break;
  }
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (req.target_authority && (req.path.empty() || req.path.front() != '/')) req.path = "/" + req.path;
  if (q != std::string_view::npos) req.query_string = std::string(t.substr(q + 1));
}

bool bodiless(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The status line and header fields of a reply, written as Beast's
// serializer writes them: the content type, the handler's fields (a later
// field replaces an earlier one of the same name), the length, and the
// Connection field that the keep-alive choice needs. Written into `out`,
// which a connection keeps from one reply to the next.
void reply_head(std::string& out, unsigned version, const http::Reply& reply, bool head_only, bool keep) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(reply.status));
  const auto length = fmt::format_int(reply.content().size());
  const bool with_length = head_only || !bodiless(reply.status);
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} ", version / 10, version % 10, reply.status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  };
  if (reply.headers.empty()) {
    // Most replies: no field of the handler's to merge.
    if (!reply.content_type.empty()) field("Content-Type", reply.content_type);
    if (with_length) field("Content-Length", std::string_view(length.data(), length.size()));
  } else {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    auto set = [&](std::string_view name, std::string_view value) {
      std::erase_if(fields, [&](const auto& f) { return beast::iequals(f.first, name); });
      fields.emplace_back(name, value);
    };
    if (!reply.content_type.empty()) set("Content-Type", reply.content_type);
    for (const auto& [k, v] : reply.headers) set(k, v);
    if (with_length) {
      set("Content-Length", std::string_view(length.data(), length.size()));
    } else {
      std::erase_if(fields, [](const auto& f) {
        return beast::iequals(f.first, "content-length") || beast::iequals(f.first, "transfer-encoding");
      });
    }
    for (const auto& [k, v] : fields)
      if (!beast::iequals(k, "connection") || (version >= 11 && keep) || (version < 11 && !keep)) field(k, v);
  }
  if (version >= 11 && !keep) field("Connection", "close");
  if (version < 11 && keep) field("Connection", "keep-alive");
  out += "\r\n";
}

// Moves `parts` past the `n` bytes written of them.
void advance(std::array<asio::const_buffer, 2>& parts, std::size_t n) {
  for (auto& p : parts) {
    const auto k = std::min(n, p.size());
    p += k;
    n -= k;
  }
}

// Writes what is left of `parts`, each write within the read timeout: a
// client that stops reading its reply would otherwise hold the connection
// and the reply's memory for as long as it likes. False when the write
// failed or made no progress in time; the connection is then over.
asio::awaitable<bool> write_rest(Socket& sock, std::array<asio::const_buffer, 2> parts, Life* life,
                                 Replies::Ticket* waiting = nullptr) {
  enter(life, Phase::reply);
  Deadline progress(sock);
  while (parts[0].size() + parts[1].size() > 0) {
    boost::system::error_code ec;
    progress.start(read_timeout());
    auto n = co_await sock.async_write_some(parts, asio::redirect_error(asio::use_awaitable, ec));
    progress.stop();
    if (progress.fired()) {
      // Closed with a reset: what is still queued for a client that reads
      // nothing is dropped now rather than held by the system. Closed here:
      // the socket's destructor would turn the linger off again first.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      co_return false;
    }
    if (ec) co_return false;
    moved(life, n);
    if (waiting) waiting->progress();
    advance(parts, n);
  }
  co_return true;
}

// Writes both parts. Most replies fit the socket's send buffer: they go out
// at once, without a round trip through the event loop; the rest waits for
// the socket, within the read timeout for each step.
asio::awaitable<bool> send_reply(Socket& sock, std::string_view head, std::string_view body, bool shared, Life* life) {
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  const std::size_t total = head.size() + body.size();
  boost::system::error_code ec;
  std::size_t sent = sock.write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) co_return false;
  if (sent == total) co_return true;
  advance(parts, sent);
  // The reply waits for its client, within the bound over all connections:
  // should it stall while the bound is passed, its connection is ended.
  auto open = std::make_shared<bool>(true);
  auto waiting = state().replies.enlist(body, shared, sock.get_executor(), [open, fd = sock.native_handle()] {
    if (*open) ::shutdown(fd, SHUT_RDWR);
  });
  struct Closing {
    std::shared_ptr<bool>& open;
    ~Closing() { *open = false; }  // before the socket can go
  } closing{open};
  co_return co_await write_rest(sock, parts, life, &waiting);
}

// A short text of ours (an interim or a refusal), within the read timeout.
asio::awaitable<bool> send_text(Socket& sock, std::string_view text, Life* life) {
  return write_rest(sock, {asio::buffer(text), asio::const_buffer()}, life);
}

constexpr std::size_t kHeaderLimit = 64 * 1024;
// What may wait in the read buffer unparsed: a head, a chunk line or a
// trailer, never more. Body bytes are taken out as they arrive.
constexpr std::size_t kBufferLimit = kHeaderLimit + 8 * 1024;

// One request: the head into fields of our own and the body into a string.
// Every byte the client sends for a body (chunk data and chunk extensions)
// counts against the route's limit, and trailer fields count with the head
// against the header limit; trailer fields are not kept.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  std::string body;
  std::size_t route_limit = 0;

  // Reading the body after the head.
  void start_body(std::size_t limit) {
    in_body_ = true;
    route_limit = limit;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       boost::system::error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = static_cast<unsigned>(v);
    header_bytes_ = m.size() + t.size() + 12;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    header_bytes_ += name.size() + value.size() + 4;
    if (header_bytes_ > kHeaderLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (in_body_) return;
    fields.emplace_back(util::lower(name), std::string(value));
    if (f == bhttp::field::transfer_encoding) {
      // Only the last coding counts: the codings of later fields follow
      // those of earlier ones.
      auto v = util::trim(std::string_view(value.data(), value.size()));
      if (!v.empty()) last_coding_ = util::lower(util::trim(v.substr(v.rfind(',') + 1)));
      has_coding_ = true;
    }
  }
  void on_header_impl(boost::system::error_code& ec) override {
    // A request whose last coding is not chunked has no length a server
    // can know: reading it as bodiless would run its body as the next
    // request.
    if (has_coding_ && last_coding_ != "chunked") ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override {
    if (!length) return;
    if (*length > route_limit)
      ec = bhttp::error::body_limit;
    else if (body.capacity() == 0)
      // With the room the JSON readers want past its end: the router would
      // otherwise copy a large body to make it. A large body grows as its
      // bytes arrive (body_room), whatever length it declares.
      body.reserve(std::min(static_cast<std::size_t>(*length), kBodyStep) + json_read::kReadAhead);
  }
  std::size_t on_body_impl(beast::string_view data, boost::system::error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, boost::system::error_code& ec) override {
    if (extensions.size() > route_limit - sent_ || size > route_limit - sent_ - extensions.size()) {
      ec = bhttp::error::body_limit;
      return;
    }
    sent_ += extensions.size();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, boost::system::error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(beast::string_view data, boost::system::error_code& ec) {
    if (data.size() > route_limit - sent_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    sent_ += data.size();
    if (data.data() == body.data() + body.size() && body.capacity() - body.size() >= data.size()) {
      // Read straight into the body's spare room (read_into_body): it is
      // there already. (The size the library passes may be its grown
      // capacity rather than the one asked for: the size is returned as is.)
      const auto size = body.size() + data.size();
      body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    } else
      body.append(data.data(), data.size());
    return data.size();
  }

  bool in_body_ = false;
  bool has_coding_ = false;
  std::string last_coding_;
  std::size_t header_bytes_ = 0;
  std::size_t sent_ = 0;
};

// Where the next bytes of a body of known length may be read in place: the
// body's room past what it holds, up to its end or to what the budget has
// charged for it (`charged`). Empty while bytes wait in the read buffer, for
// a chunked body, or before the body starts.
std::span<char> body_room(RequestParser& hp, const beast::flat_buffer& buf, std::optional<std::size_t> length,
                          std::size_t charged) {
  if (!length || *length > hp.route_limit || buf.size() != 0 || hp.chunked() || !hp.is_header_done() || hp.is_done())
    return {};
  auto& body = hp.body;
  const auto end = std::min(*length, charged);
  if (body.size() >= end) return {};
  // Grown before the parser meets the body, which it may not have yet, at
  // least as far as the parser would: reading into a smaller string would
  // lose the bytes when it grows. Doubling keeps the copies few.
  const auto reserve = [&](std::size_t n) { return std::min(*length, n) + json_read::kReadAhead; };
  if (body.capacity() < end + json_read::kReadAhead)
    body.reserve(reserve(std::max({end, body.capacity() * 2, kBodyStep})));
  return {body.data() + body.size(), end - body.size()};
}

// Whether the unparsed bytes of a chunked body are the last chunk, so that
// what overflowed the buffer is its trailer rather than a chunk line.
bool at_last_chunk(const beast::flat_buffer& buf) {
  std::string_view rest(static_cast<const char*>(buf.data().data()), buf.data().size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  auto digits = rest.find_first_not_of('0');
  return digits > 0 && digits != std::string_view::npos && !std::isxdigit(static_cast<unsigned char>(rest[digits]));
}

// Answers a request that could not be read and closes our side.
asio::awaitable<void> refuse(Socket& sock, std::string_view status_line, Life* life) {
  const auto text = fmt::format("HTTP/1.1 {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", status_line);
  boost::system::error_code ec;
  if (co_await send_text(sock, text, life)) sock.shutdown(asio::socket_base::shutdown_send, ec);
}

// A client too slow to send its request may be too slow to read, too: its
// answer is written only if the socket takes it at once.
void refuse_slow(Socket& sock) {
  static constexpr std::string_view text =
      "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ec;
  sock.write_some(asio::buffer(text), ec);
  sock.shutdown(asio::socket_base::shutdown_both, ec);
}

asio::awaitable<void> linger(Socket& sock) {
  Deadline timer(sock);
  timer.start(std::chrono::seconds(2));
  std::size_t dropped = 0;
  char buf[65536];
  while (dropped < 64 * 1024 * 1024) {
    boost::system::error_code ec;
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.stop();
}

// A request the parser refused is answered before the connection closes,
// as HTTP/1.1 servers do; a peer that left or sent nothing gets nothing.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::optional<std::string_view> refusal(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return "431 Request Header Fields Too Large";
  if (!is_parse_error(ec)) return std::nullopt;
  return "400 Bad Request";
}

asio::awaitable<void> serve_one(Socket& sock, beast::flat_buffer& buf, std::string& head_text, Watch& watch, Life* life,
                                bool& keep, bool& upgraded) {
  keep = false;
  RequestParser hp;
  hp.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  hp.body_limit(boost::none);  // the parser counts against each route's own limit
  boost::system::error_code ec;
  // Between requests the connection is idle, with no time limit (the
  // connection cap closes the idle ones when room is needed); once the
  // head has begun it must be complete within the read timeout.
  // The wait is a read, not a wait for readiness: a read is tried at once
  // and parked on the descriptor as registered, where a wait for readiness
  // would change the descriptor's registration on every request.
  if (buf.size() == 0) {
    idle(life);
    // The client sends its next request only once it has our answer, which
    // just left: a read tried now finds nothing and costs a system call
    // for naught. Letting the connections that are ready run first gives the
    // client that time, and the read then finds its request waiting.
    co_await asio::post(sock.get_executor(), asio::use_awaitable);
    const auto n = co_await sock.async_read_some(buf.prepare(beast::read_size(buf, 16 * 1024)),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buf.commit(n);
  }
  enter(life, Phase::head);
  moved(life, buf.size());
  // Most heads arrive whole in one read: they are parsed at once, with no
  // timer to set and cancel. The rest is read within the read timeout.
  buf.consume(hp.put(buf.data(), ec));
  std::optional<Deadline> head_read;
  if (ec == bhttp::error::need_more) {
    ec = {};
    if (!hp.is_header_done()) {
      head_read.emplace(sock);
      head_read->start(read_timeout());
      while (!hp.is_header_done()) {
        const auto before = buf.size();
        const auto n = co_await bhttp::async_read_some(sock, buf, hp, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        moved(life, buf.size() + n - before);
      }
      head_read->stop();
    }
  }
  if (ec) {
    if (head_read && head_read->fired()) {
      refuse_slow(sock);
      co_return;
    }
    if (auto status = refusal(ec)) {
      co_await refuse(sock, *status, life);
      co_await linger(sock);
    }
    co_return;
  }
  busy(life);

  // The body's share of the budget, handed back once the body is read;
  // `squeezed` once the body was ended to make room for others.
  Held held;
  bool squeezed = false;
  http::Request req;
  req.life = life;
  req.method = std::move(hp.method);
  req.target = std::move(hp.target);
  split_target(req);
  req.headers = std::move(hp.fields);
  const bool keep_alive = hp.keep_alive();
  const unsigned version = hp.version;
  const bool has_body = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);
  const bool expect_continue = beast::iequals(req.header("expect").value_or(""), "100-continue");

  // Upgrade to HTTP/2 (h2c) for a request without a body.
  if (!has_body && has_token(req.header("upgrade").value_or(""), "h2c")) {
    if (auto settings = base64::decode_url(util::trim(req.header("http2-settings").value_or("")))) {
      static constexpr std::string_view switching =
          "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
      if (!co_await send_text(sock, switching, life)) co_return;
      upgraded = true;
      std::string rest(static_cast<const char*>(buf.data().data()), buf.data().size());
      co_await serve_h2(std::move(sock), std::move(rest), &req, std::move(*settings), life);
      co_return;
    }
  }

  watch.begin(version);
  bool body_done = !has_body;
  http::BodySource source;
  if (!hp.chunked() && hp.content_length()) source.length = static_cast<std::size_t>(*hp.content_length());
  // What reading the body needs, behind one pointer: the callable then fits
  // the function object without an allocation of its own.
  struct BodyRead {
    Socket& sock;
    beast::flat_buffer& buf;
    RequestParser& hp;
    Held& held;
    http::BodySource& source;
    Watch& watch;
    Life* life;
    const bool expect_continue;
    bool& body_done;
    bool& squeezed;
  } body_read{sock, buf, hp, held, source, watch, life, expect_continue, body_done, squeezed};
  source.read = [ctx =
                     &body_read](std::size_t limit) -> asio::awaitable<std::pair<http::BodySource::Fail, std::string>> {
    using Fail = http::BodySource::Fail;
    auto& [sock, buf, hp, held, source, watch, life, expect_continue, body_done, squeezed] = *ctx;
    // Whatever the outcome, the body's share goes back once it is read:
    // the bytes are the request's now, or dropped.
    auto fail = [&hp, &held](Fail f) {
      hp.body = std::string();
      held.release();
      return std::pair{f, std::string()};
    };
    const auto wanting = held.want(source.wanted);
    const auto no_room = [&held] { return held.refused() ? Fail::refused : Fail::busy; };
    boost::system::error_code rec;
    hp.start_body(limit);
    enter(life, Phase::body);
    // The body's room in the shared budget, taken a step ahead of its
    // bytes as they arrive, whatever length it declares: a body that is
    // slow to come holds no more than it has sent. Without room the socket
    // is not read until there is, or the wait ends in 503.
    const auto most =
        hp.is_done() ? 0 : std::min(source.length ? std::min(*source.length, limit) : limit, body_budget());
    // A body below the rate floor may be ended to make room for others: its
    // pending read is cancelled, and it is answered 503.
    held.watch(sock.get_executor(), [ctx] {
      ctx->squeezed = true;
      boost::system::error_code ec;
      ctx->sock.cancel(ec);
    });
    if (!co_await held.ahead(0, most)) co_return fail(no_room());
    if (expect_continue) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await send_text(sock, cont, life)) co_return fail(Fail::io);
      enter(life, Phase::body);
    }
    // Its rate counts from here: until now the server held it back. What
    // came with the head counts for it.
    held.run();
    held.moved(buf.size());
    Deadline progress(sock);
    while (!hp.is_done() && !squeezed) {
      if (!co_await held.ahead(hp.body.size(), most)) co_return fail(no_room());
      progress.start(read_timeout());
      if (auto room = body_room(hp, buf, source.length, held.bytes()); !room.empty()) {
        // A body of known length, nothing of it buffered: read it straight
        // into its own memory in reads as large as the socket has, instead
        // of through the small read buffer and a copy.
        const auto n = co_await sock.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::redirect_error(asio::use_awaitable, rec));
        if (!rec) {
          moved(life, n);
          held.moved(n);
          hp.put(asio::const_buffer(room.data(), n), rec);
        } else if (rec == asio::error::eof) {
          rec = {};
          hp.put_eof(rec);  // the body ended early: a partial message
        }
      } else {
        const auto before = buf.size();
        const auto n = co_await bhttp::async_read_some(sock, buf, hp, asio::redirect_error(asio::use_awaitable, rec));
        if (!rec) {
          moved(life, buf.size() + n - before);
          held.moved(buf.size() + n - before);
        }
      }
      progress.stop();
      if (rec) break;
    }
    busy(life);
    if (squeezed && !hp.is_done()) co_return fail(Fail::busy);
    if (progress.fired()) co_return fail(Fail::timeout);
    if (rec == bhttp::error::body_limit) co_return fail(Fail::too_large);
    if (rec == bhttp::error::header_limit) co_return fail(Fail::header_too_large);
    if (rec == bhttp::error::buffer_overflow)
      co_return fail(hp.chunked() && at_last_chunk(buf) ? Fail::header_too_large : Fail::too_large);
    if (rec) co_return fail(is_parse_error(rec) ? Fail::malformed : Fail::io);
    body_done = true;
    watch.arm_soon();
    held.release();
    co_return std::pair{Fail::none, std::move(hp.body)};
  };
  if (!has_body) watch.arm_soon();

  // The handler runs on this coroutine: the watch ends it through the
  // connection's cancellation signal when the client goes away.
  http::Routed routed;
  try {
    routed = co_await router().dispatch(req, source);
  } catch (...) {
    // The client went away, or the operation stopped without a reply.
    watch.finish();
    co_return;
  }
  watch.finish();
  if (watch.gone) co_return;

  keep = keep_alive && body_done && !watch.probed;
  if (routed.large) runtime::release_memory_soon();
  auto& reply = routed.reply;
  const bool head_only = req.method == "HEAD";
  auto& head = head_text;
  reply_head(head, version, reply, head_only, keep);
  const std::string_view body = head_only || bodiless(reply.status) ? std::string_view() : reply.content();
  if (!co_await send_reply(sock, head, body, reply.shared.data() != nullptr, life)) {
    keep = false;
    co_return;
  }
  if (!keep) {
    sock.shutdown(asio::socket_base::shutdown_send, ec);
    // A body we did not read may still be arriving: take and drop it for a
    // while, so that closing does not reset the connection before the
    // client has read our answer.
    if (!body_done) co_await linger(sock);
  }
}

}  // namespace

asio::awaitable<void> serve_h1(Socket sock, std::string initial, asio::cancellation_signal& cancel, Life* life) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);  // for the direct write of a reply (send_reply)
  auto watch = std::make_shared<Watch>(sock, cancel);
  struct Done {
    Watch& w;
    ~Done() { w.finish(); }  // callbacks still queued find the connection over
  } done{*watch};
  beast::flat_buffer buf(kBufferLimit);
  {
    auto mb = buf.prepare(initial.size());
    asio::buffer_copy(mb, asio::buffer(initial));
    buf.commit(initial.size());
    std::string().swap(initial);  // not kept for the connection's life
  }
  std::string head_text;  // the head of each reply, its room kept between them
  for (;;) {
    bool keep = false, upgraded = false;
    co_await serve_one(sock, buf, head_text, *watch, life, keep, upgraded);
    if (upgraded || !keep) co_return;
  }
}

}  // namespace corvantis::server::detail
