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
#include <memory>
#include <optional>

#include "core/http/conn.hpp"
#include "core/http/limits.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"

namespace corvantis::server::detail {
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
// A body of unknown length takes room in the shared budget by this much at
// a time (more than a window, so a stream is not held back at every frame).
constexpr std::size_t kBodyStep = 256 * 1024;

// Where the client is in its byte stream. A frame or a header block cut off
// part-way is a head that has begun and must end within the read timeout;
// a DATA frame's payload is body, whose pace each stream judges for itself.
class Frames {
 public:
  enum class Wait { none, head, body };

  void feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (preface_ > 0) {
        auto k = std::min(n, preface_);
        preface_ -= k;
        started_ = true;
        p += k;
        n -= k;
        continue;
      }
      if (left_ > 0) {
        auto k = std::min(n, left_);
        left_ -= k;
        p += k;
        n -= k;
        if (left_ == 0) ++done_;
        continue;
      }
      head_[got_++] = static_cast<std::uint8_t>(*p++);
      --n;
      if (got_ < 9) continue;
      got_ = 0;
      left_ = (std::size_t(head_[0]) << 16) | (std::size_t(head_[1]) << 8) | head_[2];
      const auto type = head_[3];
      data_ = type == NGHTTP2_DATA;
      if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION)
        block_ = !(head_[4] & NGHTTP2_FLAG_END_HEADERS);
      if (left_ == 0) ++done_;
    }
  }
  // Frames received whole so far.
  std::uint64_t done() const { return done_; }
  Wait wait() const {
    if ((started_ && preface_ > 0) || got_ > 0 || block_ || (left_ > 0 && !data_)) return Wait::head;
    if (left_ > 0) return Wait::body;
    return Wait::none;
  }

 private:
  // The client's preface comes first: with prior knowledge it is in the
  // bytes already read, after an upgrade it follows the 101.
  std::size_t preface_ = 24;
  bool started_ = false;
  std::uint8_t head_[9] = {};
  std::size_t got_ = 0;
  std::size_t left_ = 0;
  bool data_ = false;
  bool block_ = false;
  std::uint64_t done_ = 0;
};

struct Stream {
  // pending: the route has not asked for the body yet (bytes wait, unconsumed);
  // reading: bytes are kept and their window given back; discard: dropped.
  enum class Mode { pending, reading, discard };
  Held held;  // the body's room in the shared budget; handed back last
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
  std::size_t received = 0;    // body bytes that arrived, for the read timeout
  std::size_t unconsumed = 0;  // read past the budget's room: window not given back yet
  std::unique_ptr<asio::steady_timer> wake;
  asio::cancellation_signal signal;
  std::string out;
  std::size_t sent = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket s, Life* life) : sock_(std::move(s)), life_(life), deadline_(sock_.get_executor()) {}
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
    try {
      if (!initial.empty() && !feed(initial.data(), initial.size())) {
        finish();
        co_return;
      }
      co_await flush();

      char buf[16384];
      while (!dead_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
        watch_reads();
        boost::system::error_code ec;
        auto n = co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        busy(life_);
        if (ec || !feed(buf, n)) break;
        co_await flush();
      }
    } catch (...) {
      // A failed allocation, most likely: this connection ends and frees
      // what it held; others go on.
      finish();
      throw;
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
    frames_.feed(data, n);
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    return rv >= 0 && !dead_;
  }

  // Before each read: a head begun must be complete within the read timeout
  // (reckoned from its first byte; there is no answer to give, the
  // connection closes); a connection with no stream open and nothing begun
  // is idle, and the connection cap may close it.
  void watch_reads() {
    const auto wait = frames_.wait();
    if (wait != Frames::Wait::head) {
      if (head_started_) deadline_.cancel();
      head_started_ = false;
    } else if (!head_started_ || frames_.done() != head_from_) {
      // A new head (a frame received whole since): its own time.
      head_started_ = true;
      head_from_ = frames_.done();
      deadline_.expires_after(read_timeout());
      deadline_.async_wait([self = shared_from_this(), from = head_from_](boost::system::error_code ec) {
        // A wait that fired just as a newer one began is stale.
        if (ec || !self->head_started_ || self->head_from_ != from || self->dead_) return;
        self->sock_.cancel(ec);
      });
    }
    if (streams_.empty() && wait == Frames::Wait::none)
      idle(life_);
    else
      busy(life_);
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
    deadline_.cancel();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->wake->cancel();
      s->signal.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // nghttp2 is C: nothing may be thrown through it. A callback that fails
  // (a failed allocation) fails the session, and the connection ends.
  template <class F>
  static int guarded(F&& f) noexcept {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    return guarded([&] {
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
        self(ud)->make_stream(f->hd.stream_id);
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    return guarded([&] { return take_header(f, name, namelen, value, valuelen, ud); });
  }

  static int take_header(const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, void* ud) {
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

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    return guarded([&] { return take_data(session, id, data, len, ud); });
  }

  static int take_data(nghttp2_session* session, std::int32_t id, const std::uint8_t* data, std::size_t len, void* ud) {
    auto* c = self(ud);
    auto s = c->find(id);
    if (!s) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    s->received += len;
    switch (s->mode) {
      case Stream::Mode::discard:
        c->consume(id, len);
        break;
      case Stream::Mode::reading:
        if (s->body.size() + len > s->limit) {
          // Past the route's limit: refused now, the rest is not kept.
          c->consume(id, len + s->unconsumed);
          s->unconsumed = 0;
          s->overflow = true;
          s->mode = Stream::Mode::discard;
          s->body.clear();
          s->wake->cancel();
        } else {
          s->body.append(reinterpret_cast<const char*>(data), len);
          // Past the body's room in the budget, the window stays shut until
          // the stream gets more.
          if (s->unconsumed == 0 && s->body.size() <= s->held.bytes()) {
            c->consume(id, len);
          } else {
            s->unconsumed += len;
            s->wake->cancel();
          }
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
    return guarded([&] { return take_frame(f, ud); });
  }

  static int take_frame(const nghttp2_frame* f, void* ud) {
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
    return guarded([&] {
      auto* c = self(ud);
      if (auto s = c->find(id)) {
        s->closed = true;
        s->wake->cancel();
        s->signal.emit(asio::cancellation_type::terminal);
        c->streams_.erase(id);
        // Bytes a reset stream left unread give their window back to the
        // connection, or a few such streams would stall all the others.
        if (s->mode != Stream::Mode::discard && !c->dead_)
          nghttp2_session_consume_connection(c->session_,
                                             s->unconsumed + (s->mode == Stream::Mode::pending ? s->body.size() : 0));
        if (c->streams_.empty() && c->frames_.wait() == Frames::Wait::none) idle(c->life_);
      }
      return 0;
    });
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
  // length is past the limit, else read as it arrives until its end. It
  // first takes its room in the shared budget (all of a declared length, a
  // step at a time otherwise); until then its window stays shut.
  static asio::awaitable<std::pair<http::BodySource::Fail, std::string>> read_body(std::shared_ptr<Connection> c,
                                                                                   std::shared_ptr<Stream> s,
                                                                                   std::size_t limit) {
    using Fail = http::BodySource::Fail;
    s->limit = limit;
    const auto declared = declared_length(s->req);
    const auto room = s->ended ? s->body.size() : declared ? *declared : std::max(kBodyStep, s->body.size());
    if (!co_await s->held.grow(std::min(room, limit))) co_return std::pair{Fail::busy, std::string()};
    if (s->closed || c->dead_) co_return std::pair{Fail::io, std::string()};
    s->mode = Stream::Mode::reading;
    c->consume(s->id, s->body.size());
    if (s->body.size() > limit) {
      s->overflow = true;
      s->mode = Stream::Mode::discard;
      s->body.clear();
    }
    c->kick();
    while (!s->ended && !s->overflow && !s->closed && !c->dead_) {
      if (s->unconsumed) {
        if (!co_await s->held.grow(std::min(limit, s->body.size() + kBodyStep)))
          co_return std::pair{Fail::busy, std::string()};
        if (s->closed || c->dead_) break;
        if (s->mode == Stream::Mode::reading) c->consume(s->id, s->unconsumed);
        s->unconsumed = 0;
        c->kick();
        continue;
      }
      // A body that makes no progress within the read timeout is answered
      // 408; the wake comes early at its end, its limit or a reset.
      const auto seen = s->received;
      boost::system::error_code ec;
      s->wake->expires_after(read_timeout());
      co_await s->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && s->received == seen && !s->ended && !s->overflow && !s->closed && !c->dead_)
        co_return std::pair{Fail::timeout, std::string()};
      c->kick();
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
    try {
      co_await answer(c, s);
    } catch (...) {
      // A failed allocation while answering: the connection ends and frees
      // what it held, rather than leave a stream that never ends.
      c->finish();
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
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
      c->consume(s->id, s->mode == Stream::Mode::pending ? s->body.size() : s->unconsumed);
      s->mode = Stream::Mode::discard;
      s->unconsumed = 0;
      s->body.clear();
      s->body.shrink_to_fit();
    }
    if (failed) {
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      c->submit(*s, routed.reply);
    }
    c->kick();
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

  // Has what the session queued sent, from a stream's coroutine. The writer
  // runs as a coroutine of its own: awaited inside a stream's handling, it
  // would share that stream's cancellation, and a reset of that one stream
  // would abort a write half-done and end the whole connection's sending.
  void kick() {
    if (writing_ || dead_) return;
    asio::co_spawn(sock_.get_executor(), flush_guarded(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> flush_guarded(std::shared_ptr<Connection> c) {
    try {
      co_await c->flush();
    } catch (...) {
      c->finish();
    }
  }

  // Sends what the session has queued; one writer at a time, and a writer
  // keeps going until nothing is left, so a call that finds one busy can go.
  asio::awaitable<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    auto keep = shared_from_this();
    // Once the connection is over its streams are gone: the session, whose
    // data sources point into them, must not be asked for more.
    while (!dead_) {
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
  Life* life_ = nullptr;
  Frames frames_;
  asio::steady_timer deadline_;
  bool head_started_ = false;
  std::uint64_t head_from_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  bool dead_ = false;
};

}  // namespace

asio::awaitable<void> serve_h2(Socket socket, std::string initial, http::Request* upgraded, std::string settings,
                               Life* life) {
  auto c = std::make_shared<Connection>(std::move(socket), life);
  co_await c->run(std::move(initial), upgraded, std::move(settings));
}

}  // namespace corvantis::server::detail
