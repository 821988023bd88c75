#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>

#include "core/http/conn.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"

namespace server::detail {
namespace asio = boost::asio;

namespace {

// The header fields of a stream, trailers included, as over HTTP/1.1.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A request is judged on its HEADERS frame; until its route asks for the
// body, a client may send no more than one window per stream, and the
// connection's window is only given back for bodies that are read or
// discarded, so refused bodies cannot pile up in memory.
constexpr std::uint32_t kStreams = 100;
constexpr std::int32_t kWindow = 64 * 1024;

struct Stream {
  // pending: the route has not asked for the body yet (bytes wait, unconsumed);
  // reading: bytes are kept and their window given back; discard: dropped.
  enum class Mode { pending, reading, discard };
  std::int32_t id = 0;
  http::Request req;
  std::string authority;
  std::string body;
  std::size_t header_bytes = 0;
  std::size_t limit = 0;
  Mode mode = Mode::pending;
  bool started = false;
  bool ended = false;  // END_STREAM seen: the body is complete
  bool overflow = false;
  bool closed = false;
  std::unique_ptr<asio::steady_timer> wake;
  asio::cancellation_signal signal;
  std::string out;
  std::size_t sent = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Socket s) : sock_(std::move(s)) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial, http::Request* upgraded, std::string settings) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return;

    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kStreams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);

    if (upgraded) {
      rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size(),
                                    upgraded->method == "HEAD", nullptr);
      if (rv != 0) co_return;
      auto s = make_stream(1);
      s->req = std::move(*upgraded);
      s->ended = true;
      start(s);
    }
    if (!initial.empty() && !feed(initial.data(), initial.size())) {
      finish();
      co_return;
    }
    co_await flush();

    char buf[16384];
    while (!dead_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      boost::system::error_code ec;
      auto n = co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !feed(buf, n)) break;
      co_await flush();
    }
    finish();
  }

 private:
  static Connection* self(void* ud) { return static_cast<Connection*>(ud); }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  bool feed(const char* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    return rv >= 0;
  }

  std::shared_ptr<Stream> make_stream(std::int32_t id) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->wake = std::make_unique<asio::steady_timer>(sock_.get_executor(), asio::steady_timer::time_point::max());
    streams_[id] = s;
    return s;
  }

  // Gives the bytes' flow-control window back to the client.
  void consume(std::int32_t id, std::size_t n) {
    if (n && !dead_) nghttp2_session_consume(session_, id, n);
  }

  void finish() {
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->wake->cancel();
      s->signal.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    boost::system::error_code ec;
    sock_.close(ec);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) self(ud)->make_stream(f->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto s = self(ud)->find(f->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 4;
    if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    // Trailer fields count against the limit but are not kept: the request
    // is being handled already.
    if (s->started) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->req.method = std::move(v);
    else if (n == ":path")
      s->req.target = std::move(v);
    else if (n == ":authority")
      s->authority = std::move(v);
    else if (!n.starts_with(':'))
      s->req.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* ud) {
    auto* c = self(ud);
    auto s = c->find(id);
    if (!s) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    switch (s->mode) {
      case Stream::Mode::discard:
        c->consume(id, len);
        break;
      case Stream::Mode::reading:
        c->consume(id, len);
        if (s->body.size() + len > s->limit) {
          // Past the route's limit: refused now, the rest is not kept.
          s->overflow = true;
          s->mode = Stream::Mode::discard;
          s->body.clear();
          s->wake->cancel();
        } else {
          s->body.append(reinterpret_cast<const char*>(data), len);
        }
        break;
      case Stream::Mode::pending:
        // Bounded by the stream's window: nothing is given back until the
        // route asks for the body.
        s->body.append(reinterpret_cast<const char*>(data), len);
        break;
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = self(ud);
    auto s = c->find(f->hd.stream_id);
    if (!s) return 0;
    // A request is routed as soon as its header block is complete.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c->start(s);
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->ended = true;
      s->wake->cancel();
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto* c = self(ud);
    if (auto s = c->find(id)) {
      s->closed = true;
      s->wake->cancel();
      s->signal.emit(asio::cancellation_type::terminal);
      c->streams_.erase(id);
    }
    return 0;
  }

  static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    auto n = std::min(length, s->out.size() - s->sent);
    std::memcpy(buf, s->out.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void start(const std::shared_ptr<Stream>& s) {
    if (s->started) return;
    s->started = true;
    auto& r = s->req;
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query_string = r.target.substr(q + 1);
    // HTTP/2 names the host in ":authority"; it stands for Host when the
    // request has no Host header, so HTTP/2 clients pass the loopback guard.
    if (!r.header("host") && !s->authority.empty()) r.headers.emplace_back("host", s->authority);
    r.http2 = true;
    asio::co_spawn(sock_.get_executor(), respond(shared_from_this(), s), asio::detached);
  }

  // The body as the route asks for it: refused at once when the declared
  // length is past the limit, else read as it arrives until its end.
  static asio::awaitable<std::pair<http::BodySource::Fail, std::string>> read_body(std::shared_ptr<Connection> c,
                                                                                 std::shared_ptr<Stream> s,
                                                                                 std::size_t limit) {
    using Fail = http::BodySource::Fail;
    s->limit = limit;
    s->mode = Stream::Mode::reading;
    c->consume(s->id, s->body.size());
    if (s->body.size() > limit) {
      s->overflow = true;
      s->mode = Stream::Mode::discard;
      s->body.clear();
    }
    co_await c->flush();
    while (!s->ended && !s->overflow && !s->closed && !c->dead_) {
      boost::system::error_code ec;
      s->wake->expires_at(asio::steady_timer::time_point::max());
      co_await s->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await c->flush();
    }
    if (s->overflow) co_return std::pair{Fail::too_large, std::string()};
    if (!s->ended) co_return std::pair{Fail::io, std::string()};
    co_return std::pair{Fail::none, std::move(s->body)};
  }

  static std::optional<std::size_t> declared_length(const http::Request& r) {
    auto v = r.header("content-length");
    if (!v) return std::nullopt;
    std::size_t n = 0;
    if (v->empty()) return SIZE_MAX;
    for (char ch : *v) {
      if (ch < '0' || ch > '9' || n > SIZE_MAX / 10 - 10) return SIZE_MAX;
      n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return n;
  }

  static asio::awaitable<void> respond(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    http::BodySource source;
    source.length = s->ended ? std::optional<std::size_t>(s->body.size()) : declared_length(s->req);
    source.read = [c, s](std::size_t limit) { return read_body(c, s, limit); };
    http::Routed routed;
    bool failed = false;
    try {
      routed = co_await asio::co_spawn(c->sock_.get_executor(), router().dispatch(s->req, source),
                                       asio::bind_cancellation_slot(s->signal.slot(), asio::use_awaitable));
    } catch (...) {
      failed = true;
    }
    if (routed.large) runtime::release_memory_soon();
    if (s->closed || c->dead_) co_return;
    // Whatever of the body was not read is dropped, now and as it arrives,
    // and its window given back, so the client can finish sending and read
    // the reply (a reset mid-upload makes common clients drop the reply).
    if (s->mode != Stream::Mode::discard) {
      s->mode = Stream::Mode::discard;
      c->consume(s->id, s->body.size());
      s->body.clear();
      s->body.shrink_to_fit();
    }
    if (failed) {
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      c->submit(*s, routed.reply);
    }
    co_await c->flush();
  }

  void submit(Stream& s, http::Reply& reply) {
    auto status = std::to_string(reply.status);
    auto length = std::to_string(reply.body.size());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", status);
    if (!reply.content_type.empty()) fields.emplace_back("content-type", reply.content_type);
    for (const auto& [k, v] : reply.headers) {
      std::string name;
      for (char ch : k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      fields.emplace_back(std::move(name), v);
    }
    if (reply.status != 204 && reply.status != 304) fields.emplace_back("content-length", length);
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    const bool with_body = s.req.method != "HEAD" && !reply.body.empty();
    if (with_body) {
      s.out = std::move(reply.body);
      nghttp2_data_provider dp{};
      dp.source.ptr = &s;
      dp.read_callback = on_read;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &dp);
    } else {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    }
  }

  // Sends what the session has queued; one writer at a time, and a writer
  // keeps going until nothing is left, so a call that finds one busy can go.
  asio::awaitable<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    auto keep = shared_from_this();
    for (;;) {
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty() || dead_) break;
      boost::system::error_code ec;
      co_await asio::async_write(sock_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        dead_ = true;
        break;
      }
    }
    writing_ = false;
  }

  Socket sock_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  bool dead_ = false;
};

}  // namespace

asio::awaitable<void> serve_h2(Socket socket, std::string initial, http::Request* upgraded, std::string settings) {
  auto c = std::make_shared<Connection>(std::move(socket));
  co_await c->run(std::move(initial), upgraded, std::move(settings));
}

}  // namespace server::detail
