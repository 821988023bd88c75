#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>

#include "core/http/conn.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"

namespace server::detail {
namespace asio = boost::asio;

namespace {

// Bodies beyond the largest route limit are not kept; the router answers 413.
constexpr std::size_t kMaxKept = 11 * 1024 * 1024;
// The header fields of a stream, trailers included, as over HTTP/1.1.
constexpr std::size_t kHeaderLimit = 64 * 1024;

struct Stream {
  std::int32_t id = 0;
  http::Request req;
  std::string authority;
  std::string body;
  std::size_t header_bytes = 0;
  bool overflow = false;
  bool closed = false;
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
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return;

    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4096}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);

    if (upgraded) {
      rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size(),
                                    upgraded->method == "HEAD", nullptr);
      if (rv != 0) co_return;
      auto s = std::make_shared<Stream>();
      s->id = 1;
      s->req = std::move(*upgraded);
      streams_[1] = s;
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

  void finish() {
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->signal.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    boost::system::error_code ec;
    sock_.close(ec);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<Stream>();
      s->id = f->hd.stream_id;
      self(ud)->streams_[s->id] = s;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto s = self(ud)->find(f->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 4;
    if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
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

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    auto s = self(ud)->find(id);
    if (!s) return 0;
    if (s->overflow || s->body.size() + len > kMaxKept) {
      s->overflow = true;
      s->body.clear();
    } else {
      s->body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto s = self(ud)->find(f->hd.stream_id)) self(ud)->start(s);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto* c = self(ud);
    if (auto s = c->find(id)) {
      s->closed = true;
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

  static asio::awaitable<void> respond(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    http::BodySource source;
    source.length = s->overflow ? std::optional<std::size_t>(SIZE_MAX) : std::optional<std::size_t>(s->body.size());
    source.read = [s](std::size_t limit) -> asio::awaitable<std::pair<http::BodySource::Fail, std::string>> {
      if (s->overflow || s->body.size() > limit) co_return std::pair{http::BodySource::Fail::too_large, std::string()};
      co_return std::pair{http::BodySource::Fail::none, std::move(s->body)};
    };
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
