#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/conn.hpp"
#include "core/http/limits.hpp"
#include "core/http/replies.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"

namespace corvantis::server::detail {
namespace asio = boost::asio;

namespace {

// The header fields of a stream, trailers included, as over HTTP/1.1.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The decoded header fields kept for open streams, on one connection and
// over all of them. A compressed block can name one large field again and
// again at a byte each, so what a client sends says little of what its
// headers cost; a stream past either bound is refused (REFUSED_STREAM, which
// tells the client it may try again) and the others go on.
constexpr std::size_t kConnectionHeaderBytes = 256 * 1024;
constexpr std::size_t kAllHeaderBytes = 32 * 1024 * 1024;
// A field's cost: its name and value, and what keeping them takes besides.
constexpr std::size_t kFieldCost = 32;
// A connection takes room in the overall bound this much ahead of its fields.
constexpr std::size_t kHeaderStep = 4 * 1024;
constexpr std::uint32_t kStreams = 100;
// A stream's window is the room its body has in the shared budget: none
// until its route asks for the body (the initial window is 0), then what
// the budget gave it, a step at a time. Every byte that arrives is kept and
// charged, or dropped, so the connection's window is given back at once and
// a stream that waits for room holds none of it. Bytes a client sent before
// it saw that initial window (up to 64 KiB a connection) are charged as they
// come, or the stream is refused (REFUSED_STREAM: the client may send it
// again) when the budget has no room for them at once.
constexpr std::int32_t kConnectionWindow = 1 << 20;
// A body the route does not read is dropped as it arrives, with this much
// window, so the client can finish sending and read the reply.
constexpr std::int64_t kDiscardWindow = 64 * 1024;
// Reply bytes not yet sent on one connection, and requests being handled
// on it at once: past either, the next requests wait before they are
// routed (over HTTP/1.1 a connection has one request at a time), so that
// replies a client does not read cannot fill memory, however many streams
// it opens at once.
constexpr std::size_t kUnsentReplies = 4 * 1024 * 1024;
constexpr std::size_t kRoutingAtOnce = 16;

std::atomic<std::size_t>& all_header_bytes() {
  return state().h2_header_bytes;
}

Replies& replies() {
  return state().replies;
}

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
        continue;
      }
      // A frame begun outside a header block is a new head; the frames of
      // one block are one head, whose time runs from its first frame.
      if (got_ == 0 && !block_) ++heads_;
      head_[got_++] = static_cast<std::uint8_t>(*p++);
      --n;
      if (got_ < 9) continue;
      got_ = 0;
      left_ = (std::size_t(head_[0]) << 16) | (std::size_t(head_[1]) << 8) | head_[2];
      const auto type = head_[3];
      data_ = type == NGHTTP2_DATA;
      if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION)
        block_ = !(head_[4] & NGHTTP2_FLAG_END_HEADERS);
    }
  }
  // Heads begun so far: a frame's first byte outside a header block.
  std::uint64_t heads() const { return heads_; }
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
  std::uint64_t heads_ = 0;
};

struct Stream {
  // pending: the route has not asked for the body yet (what came is kept);
  // reading: the route reads it; discard: dropped as it arrives.
  enum class Mode { pending, reading, discard };
  Held held;  // the body's room in the shared budget; handed back last
  std::int32_t id = 0;
  http::Request req;
  std::string authority;
  std::string body;
  std::size_t header_bytes = 0;  // against kHeaderLimit, trailers included
  std::size_t header_share = 0;  // kept, against the connection's and the overall bound
  std::size_t limit = 0;
  std::size_t most = 0;  // the most of the body the budget may be asked for
  Mode mode = Mode::pending;
  bool started = false;
  bool refused = false;  // past a header bound: reset once its block ends
  bool ended = false;    // END_STREAM seen: the body is complete
  bool overflow = false;
  bool closed = false;
  bool wants_room = false;   // the budget had no room at once: the reader waits for it
  bool routing = false;      // its handler (and the read of its body) runs
  bool answered = false;     // the handler is done; its reply, if any, is being sent
  bool reset = false;        // we reset it: no more window for it
  bool squeezed = false;     // ended to make room for other bodies: 503
  std::size_t received = 0;  // body bytes that arrived, for the read timeout
  std::int64_t opened = 0;   // window the stream was given, all told
  std::unique_ptr<asio::steady_timer> wake;
  asio::cancellation_signal signal;
  // The reply's bytes: its own, or shared with other replies (kept alive
  // by `keep`, or lasting as long as the program).
  std::string own;
  std::string_view out;
  std::shared_ptr<const void> keep;
  bool shared_out = false;
  std::size_t sent = 0;
  // A reply the session could not send at once waits: from then on its
  // progress is watched, on this connection and over all of them.
  bool waiting = false;
  std::chrono::steady_clock::time_point progress;
  Replies::Ticket ticket;
  Phase phase = Phase::head;  // as the connection cap sees the stream
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket s, Life* life)
      : sock_(std::move(s)),
        life_(life),
        keep_life_(life ? life->shared_from_this() : nullptr),
        watch_(sock_.get_executor()) {}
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
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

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
      // The first read may have taken a few KiB: not kept for the connection's life.
      std::string().swap(initial);
      std::string().swap(settings);
      co_await flush();

      boost::system::error_code nb;
      sock_.non_blocking(true, nb);
      while (!dead_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
        note_head();
        tell();
        // A wait reads into a few bytes of the connection's own: most
        // requests fit. A read that fills them goes on at once into the
        // thread's buffer, so a client that sends a body costs no resident
        // buffer of its own, and the wait stays the socket's plain read
        // (a bare readiness wait would re-arm the descriptor every time).
        boost::system::error_code ec;
        auto n = co_await sock_.async_read_some(asio::buffer(first_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!take(first_.data(), n)) break;
        if (n < first_.size()) {
          co_await flush();
          continue;
        }
        auto rest = read_buffer();
        n = sock_.read_some(asio::buffer(rest.data(), rest.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          n = 0;
        }
        if (ec || !take(rest.data(), n)) break;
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

  // For a callback that cannot close the stream: no count of owners to move.
  Stream* peek(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Bytes read: a head's bytes move it along; a body's count as they are
  // taken from their frames, and other frames (pings, window updates) do
  // not make a slow reply any faster.
  bool take(const char* data, std::size_t n) {
    if (n == 0) return !dead_;
    if (life_ && life_->phase.load(std::memory_order_relaxed) == Phase::head) moved(life_, n);
    return feed(data, n);
  }

  // One buffer per thread, fetched anew after every wait: the coroutine may
  // resume on another thread, and an address of thread storage kept across
  // a suspension would be the old thread's.
  [[gnu::noinline]] static std::span<char> read_buffer() {
    static thread_local std::array<char, 16384> buf;
    return buf;
  }

  bool feed(const char* data, std::size_t n) {
    frames_.feed(data, n);
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    return rv >= 0 && !dead_;
  }

  using Clock = std::chrono::steady_clock;

  // Before each read: a head begun must be complete within the read timeout
  // (reckoned from its first byte; there is no answer to give, the
  // connection closes). Most reads end between frames: only a head left
  // incomplete is given a time, and the connection's one watch looks at it.
  void note_head() {
    if (frames_.wait() != Frames::Wait::head) {
      head_started_ = false;
      return;
    }
    // A new head: its own time. CONTINUATION frames do not begin one, so a
    // header block sent a frame at a time ends with its first frame's.
    if (head_started_ && frames_.heads() == head_from_) return;
    head_started_ = true;
    head_from_ = frames_.heads();
    head_since_ = Clock::now();
    watch(head_since_ + read_timeout());
  }

  // The connection's one timer, for every time limit it keeps: a head, a
  // write, and the replies that wait. It is armed for the earliest of them
  // and, when it fires, looks at all and arms itself for the next; a limit
  // that ends early (most do) costs no timer.
  void watch(Clock::time_point due) {
    if (dead_ || due >= watch_due_) return;
    watch_due_ = due;
    watch_.expires_at(due);
    watch_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->on_watch();
    });
  }

  void on_watch() {
    watch_due_ = Clock::time_point::max();
    if (dead_) return;
    const auto now = Clock::now();
    const auto limit = read_timeout();
    auto next = Clock::time_point::max();
    auto past = [&](Clock::time_point from) {
      if (now >= from + limit) return true;
      next = std::min(next, from + limit);
      return false;
    };
    // A head not complete in time, or a write the client takes nothing of
    // (whatever it was sent waits in memory meanwhile): the connection ends.
    if ((head_started_ && past(head_since_)) || (write_since_ && past(*write_since_))) {
      boost::system::error_code ec;
      sock_.cancel(ec);
      return;
    }
    // A reply that makes no progress within the read timeout (a client that
    // opens no window for it) is reset, and its memory goes.
    bool stalled = false;
    for (const auto& [id, s] : streams_)
      if (s->waiting && unsent(*s) && !s->reset && past(s->progress)) {
        stall(*s);
        stalled = true;
      }
    if (stalled) {
      // The client reads nothing: the requests that wait for their turn
      // would only make more replies it does not read. They were not
      // handled, so they are refused (the client may send them again).
      refuse_waiting();
      kick();
    }
    if (next != Clock::time_point::max()) watch(next);
  }

  static std::size_t unsent(const Stream& s) { return s.out.size() - s.sent; }

  // Resets a reply that does not move, and lets its bytes go now. The
  // streams waiting for their turn are not woken: the caller refuses them.
  void stall(Stream& s) {
    reset(s, NGHTTP2_CANCEL);
    unsent_ -= unsent(s);
    s.out = {};
    s.own = {};
    s.keep.reset();
    s.sent = 0;
    s.ticket.reset();
    restate(s);
  }

  // The replies the session could not send at once wait from now on: their
  // progress is watched here, and their bytes count against the bound over
  // all connections.
  void enlist_waiting() {
    if (unsent_ == 0 || dead_) return;
    std::optional<Clock::time_point> now;
    for (const auto& [id, s] : streams_) {
      if (s->waiting || !unsent(*s) || s->reset) continue;
      if (!now) now = Clock::now();
      s->waiting = true;
      s->progress = *now;
      auto evict = [wc = weak_from_this(), ws = std::weak_ptr<Stream>(s)] {
        auto c = wc.lock();
        auto st = ws.lock();
        if (!c || !st || c->dead_ || st->closed || st->reset || !unsent(*st)) return;
        c->stall(*st);
        c->refuse_waiting();
        c->kick();
      };
      s->ticket = replies().enlist(s->out, s->shared_out, sock_.get_executor(), std::move(evict));
    }
    if (now) watch(*now + read_timeout());
  }

  // What a stream is doing, as the connection cap sees it.
  static Phase phase_of(const Stream& s) {
    if (s.answered) return unsent(s) ? Phase::reply : Phase::idle;
    if (s.routing) return s.mode == Stream::Mode::reading && !s.ended ? Phase::body : Phase::working;
    if (s.started) return Phase::reply;  // waits for the replies before it to be sent
    return Phase::head;                  // its header block is not complete
  }

  // Keeps the count of streams in each phase as a stream changes.
  void restate(Stream& s) {
    const auto p = phase_of(s);
    if (p == s.phase || dead_) return;
    --phases_[static_cast<std::size_t>(s.phase)];
    ++phases_[static_cast<std::size_t>(p)];
    s.phase = p;
    tell();
  }

  // What the connection is doing, as the connection cap sees it: the
  // weightiest of what its streams do. A handler at work keeps it; then a
  // reply being sent, a body being read, a head arriving.
  void tell() {
    auto phase = frames_.wait() == Frames::Wait::head ? Phase::head : Phase::idle;
    for (auto p : {Phase::working, Phase::reply, Phase::body, Phase::head})
      if (phases_[static_cast<std::size_t>(p)] > 0) {
        phase = p;
        break;
      }
    enter(life_, phase);
  }

  std::shared_ptr<Stream> make_stream(std::int32_t id) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->wake = std::make_unique<asio::steady_timer>(sock_.get_executor(), asio::steady_timer::time_point::max());
    streams_[id] = s;
    ++phases_[static_cast<std::size_t>(Phase::head)];
    return s;
  }

  // Counts `n` more bytes of a stream's kept header fields against the
  // connection's bound and the overall one; false when either is passed.
  // The connection takes its room in the overall bound a step ahead, so
  // that most fields change a count of its own only.
  bool take_headers(Stream& s, std::size_t n) {
    const auto need = header_bytes_ + n;
    if (need > kConnectionHeaderBytes) return false;
    if (need > header_taken_ && !take_header_room(need)) return false;
    header_bytes_ = need;
    s.header_share += n;
    return true;
  }

  bool take_header_room(std::size_t need) {
    for (auto target : {std::min(kConnectionHeaderBytes, need + kHeaderStep), need}) {
      const auto more = target - header_taken_;
      if (all_header_bytes().fetch_add(more) + more <= kAllHeaderBytes) {
        header_taken_ = target;
        return true;
      }
      all_header_bytes().fetch_sub(more);
    }
    return false;
  }

  // Room taken more than two steps ahead goes back, and all of it once no
  // field is kept.
  void drop_headers(Stream& s) {
    header_bytes_ -= s.header_share;
    s.header_share = 0;
    if (header_bytes_ == 0 || header_taken_ > header_bytes_ + 2 * kHeaderStep) {
      const auto keep = header_bytes_ == 0 ? 0 : header_bytes_ + kHeaderStep;
      all_header_bytes().fetch_sub(header_taken_ - keep);
      header_taken_ = keep;
    }
  }

  // The stream's window, as the client sees it once it has our settings.
  static std::int64_t window(const Stream& s) { return s.opened - static_cast<std::int64_t>(s.received); }

  // Widens the stream's window to `want` bytes.
  void open_window(Stream& s, std::int64_t want) {
    const auto more = want - window(s);
    if (more <= 0 || dead_ || s.closed || s.reset) return;
    if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, s.id, static_cast<std::int32_t>(more)) == 0)
      s.opened += more;
  }

  // A body being read: takes another step of room once less than half a
  // step is left (at once when the budget has it, else the reader waits for
  // it), and opens the window to the room there is, once it has shrunk to
  // half of it, so that a window update is not sent for every frame. A body
  // longer than the whole budget reads on past its share once it holds all
  // of it, a step at a time, as over HTTP/1.1.
  void top_up(Stream& s) {
    if (s.mode != Stream::Mode::reading || s.ended || s.closed) return;
    const auto whole = body_budget();
    auto room = [&] {
      const auto covered = s.held.bytes() >= whole ? std::min(s.most, s.body.size() + kBodyStep) : s.held.bytes();
      return static_cast<std::int64_t>(covered) - static_cast<std::int64_t>(s.body.size());
    };
    if (room() < static_cast<std::int64_t>(kBodyStep / 2) && s.held.bytes() < std::min(s.most, whole) &&
        !s.held.try_grow(std::min(s.most, s.body.size() + kBodyStep), s.most)) {
      s.wants_room = true;
      s.wake->cancel();
    }
    if (window(s) <= room() / 2) open_window(s, room());
  }

  void reset(Stream& s, std::uint32_t code) {
    s.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  }

  // The rest of the body is not wanted: its share goes back, and what
  // arrives is dropped, with window enough for the client to finish.
  void discard(Stream& s) {
    s.mode = Stream::Mode::discard;
    s.body.clear();
    s.body.shrink_to_fit();
    s.held.release();
    if (!s.ended) open_window(s, kDiscardWindow);
    restate(s);
  }

  void finish() {
    dead_ = true;
    // The connection has left the cap's registry: what still runs (a
    // write, a handler being cancelled) reports nothing more.
    life_ = nullptr;
    watch_.cancel();
    phases_ = {};
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->ticket.reset();
      drop_headers(*s);
      s->wake->cancel();
      s->signal.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    wake_waiting();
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
    auto* c = self(ud);
    auto* s = c->peek(f->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 4;
    if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    // Trailer fields count against the limit but are not kept: the request
    // is being handled already.
    if (s->started || s->refused) return 0;
    if (!c->take_headers(*s, namelen + valuelen + kFieldCost)) {
      // Nothing more of it is kept; it is refused once its block is whole.
      s->refused = true;
      c->drop_headers(*s);
      s->req = {};
      s->authority = {};
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->req.method = std::move(v);
    else if (n == ":path")
      s->req.target = std::move(v);
    else if (n == ":authority")
      s->authority = std::move(v);
    else if (!n.starts_with(':'))
      s->req.headers.emplace_back(std::string(n), std::move(v));
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    return guarded([&] { return take_data(id, data, len, ud); });
  }

  static int take_data(std::int32_t id, const std::uint8_t* data, std::size_t len, void* ud) {
    auto* c = self(ud);
    // Every byte is kept and charged, or dropped: the connection's window
    // is given back at once.
    nghttp2_session_consume_connection(c->session_, len);
    auto s = c->find(id);
    if (!s) return 0;
    s->received += len;
    moved(c->life_, len);
    if (s->mode == Stream::Mode::discard) {
      if (window(*s) < kDiscardWindow / 2) c->open_window(*s, kDiscardWindow);
      return 0;
    }
    if (s->mode == Stream::Mode::reading && s->body.size() + len > s->limit) {
      // Past the route's limit: refused now, the rest is not kept.
      s->overflow = true;
      c->discard(*s);
      s->wake->cancel();
      return 0;
    }
    // Within the window the stream was given, the room is there already;
    // more can only be bytes sent before the client saw our settings: they
    // are charged now, or, with no room for them at once, the stream is
    // refused (the client may send it again).
    if (!s->held.try_grow(s->body.size() + len, s->mode == Stream::Mode::reading ? s->most : 0, true)) {
      c->reset(*s, NGHTTP2_REFUSED_STREAM);
      c->discard(*s);
      s->wake->cancel();
      return 0;
    }
    if (s->mode == Stream::Mode::reading) s->held.moved(len);
    s->body.append(reinterpret_cast<const char*>(data), len);
    c->top_up(*s);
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
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->refused) {
        c->reset(*s, NGHTTP2_REFUSED_STREAM);
        s->mode = Stream::Mode::discard;
        return 0;
      }
      c->start(s);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->ended = true;
      s->wake->cancel();
      c->restate(*s);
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
        --c->phases_[static_cast<std::size_t>(s->phase)];
        c->drop_headers(*s);
        s->held.release();
        s->body = {};
        // The session no longer reads the reply: what is left of it goes.
        c->unsent_ -= unsent(*s);
        s->out = {};
        s->own = {};
        s->keep.reset();
        s->sent = 0;
        s->ticket.reset();
        c->wake_waiting();
        c->tell();
      }
      return 0;
    });
  }

  static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* src, void* ud) {
    auto* s = static_cast<Stream*>(src->ptr);
    // A reply reset for want of progress has no bytes left to send; its
    // reset goes first and closes the stream.
    if (s->reset) return NGHTTP2_ERR_DEFERRED;
    auto n = std::min(length, unsent(*s));
    std::memcpy(buf, s->out.data() + s->sent, n);
    s->sent += n;
    auto* c = self(ud);
    c->unsent_ -= n;
    if (s->waiting) {
      s->progress = Clock::now();
      s->ticket.progress();
    }
    if (s->sent == s->out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->ticket.reset();
      c->restate(*s);
    }
    c->wake_waiting();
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
    r.life = life_;
    restate(*s);
    asio::co_spawn(sock_.get_executor(), respond(shared_from_this(), s), asio::detached);
  }

  // The body as the route asks for it: refused at once when the declared
  // length is past the limit (the router does that), else read as it
  // arrives until its end. The budget is charged a step ahead of the bytes
  // that came, whatever length is declared, and the share is handed back
  // once the body is the request's.
  static asio::awaitable<std::pair<http::BodySource::Fail, std::string>> read_body(std::shared_ptr<Connection> c,
                                                                                   std::shared_ptr<Stream> s,
                                                                                   std::size_t limit,
                                                                                   std::function<bool()> wanted) {
    using Fail = http::BodySource::Fail;
    const auto wanting = s->held.want(std::move(wanted));
    s->limit = limit;
    // The window reaches one byte past the body: past the limit for a body
    // of unknown length, which tells that it is too large; past a declared
    // length, so that a client whose empty closing frame waits for window
    // (as common clients' do) can send it, and a longer body shows.
    const auto declared = declared_length(s->req);
    s->most = (declared ? std::min(*declared, limit) : limit) + 1;
    if (s->closed || c->dead_) co_return std::pair{Fail::io, std::string()};
    if (s->body.size() > limit) {
      c->discard(*s);
      c->kick();
      co_return std::pair{Fail::too_large, std::string()};
    }
    s->mode = Stream::Mode::reading;
    c->restate(*s);
    // A body below the rate floor may be ended to make room for others; its
    // rate counts from here, while its window is open.
    s->held.watch(c->sock_.get_executor(), [w = std::weak_ptr<Stream>(s)] {
      if (auto st = w.lock()) {
        st->squeezed = true;
        st->wake->cancel();
      }
    });
    s->held.run();
    for (;;) {
      if (s->closed || c->dead_) co_return std::pair{Fail::io, std::string()};
      if (s->overflow) co_return std::pair{Fail::too_large, std::string()};
      if (s->ended) break;
      if (s->squeezed) {
        c->discard(*s);
        c->kick();
        co_return std::pair{Fail::busy, std::string()};
      }
      c->top_up(*s);
      c->kick();
      if (s->wants_room) {
        // No room at once: the stream waits its turn with no window open,
        // so the streams with room go on.
        s->wants_room = false;
        if (!co_await s->held.grow(std::min(s->most, s->body.size() + kBodyStep), s->most))
          co_return std::pair{s->held.refused() ? Fail::refused : Fail::busy, std::string()};
        continue;
      }
      // A body that makes no progress within the read timeout is answered
      // 408; the wake comes early at its end, its limit, a reset or when
      // it needs room.
      const auto seen = s->received;
      boost::system::error_code ec;
      s->wake->expires_after(read_timeout());
      co_await s->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && s->received == seen && !s->ended && !s->overflow && !s->closed && !c->dead_)
        co_return std::pair{Fail::timeout, std::string()};
    }
    auto body = std::move(s->body);
    s->body = {};
    s->mode = Stream::Mode::discard;
    s->held.release();
    c->restate(*s);
    co_return std::pair{Fail::none, std::move(body)};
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

  void refuse_waiting() {
    for (auto& w : waiting_)
      if (auto s = w.lock(); s && !s->closed && !s->reset) {
        reset(*s, NGHTTP2_REFUSED_STREAM);
        s->wake->cancel();
      }
    waiting_.clear();
  }

  // Within this connection's bounds, and the replies of all connections
  // within theirs.
  bool may_route() const { return unsent_ < kUnsentReplies && routing_ < kRoutingAtOnce && !replies().over(); }

  // Wakes the streams that wait for their turn once the replies of all
  // connections are back within their bound.
  void await_room() {
    if (awaits_room_) return;
    awaits_room_ = true;
    replies().wait(sock_.get_executor(), [wc = weak_from_this()] {
      auto c = wc.lock();
      if (!c) return;
      c->awaits_room_ = false;
      if (c->waiting_.empty() || c->dead_) return;
      if (replies().over())
        c->await_room();
      else
        c->wake_waiting();
    });
  }

  // Streams waiting for their turn to be routed go on once there is room.
  void wake_waiting() {
    if (!may_route() && !dead_) return;
    for (auto& w : waiting_)
      if (auto s = w.lock()) s->wake->cancel();
    waiting_.clear();
  }

  static asio::awaitable<void> answer(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    while (!c->may_route() && !s->closed && !s->reset && !c->dead_) {
      c->waiting_.push_back(s);
      if (replies().over()) c->await_room();
      boost::system::error_code ec;
      s->wake->expires_at(asio::steady_timer::time_point::max());
      co_await s->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (s->closed || s->reset || c->dead_) co_return;
    s->routing = true;
    ++c->routing_;
    c->restate(*s);
    http::BodySource source;
    source.length = s->ended ? std::optional<std::size_t>(s->body.size()) : declared_length(s->req);
    // One pointer of capture: the function keeps it in place, with no
    // allocation for each request.
    struct Reading {
      const std::shared_ptr<Connection>& c;
      const std::shared_ptr<Stream>& s;
      http::BodySource& source;
    } reading{c, s, source};
    source.read = [&reading](std::size_t limit) {
      return read_body(reading.c, reading.s, limit, reading.source.wanted);
    };
    http::Routed routed;
    bool failed = false;
    try {
      routed = co_await asio::co_spawn(c->sock_.get_executor(), router().dispatch(s->req, source),
                                       asio::bind_cancellation_slot(s->signal.slot(), asio::use_awaitable));
    } catch (...) {
      failed = true;
    }
    --c->routing_;
    c->wake_waiting();
    if (routed.large) runtime::release_memory_soon();
    if (s->closed || c->dead_) co_return;
    s->routing = false;
    s->answered = true;
    // Whatever of the body was not read is dropped, now and as it arrives,
    // with window for the client to finish sending, so that it reads the
    // reply (a reset mid-upload makes common clients drop the reply).
    if (s->mode != Stream::Mode::discard) c->discard(*s);
    if (failed) {
      c->reset(*s, NGHTTP2_INTERNAL_ERROR);
    } else {
      c->submit(*s, routed.reply);
    }
    c->restate(*s);
    c->kick();
  }

  void submit(Stream& s, http::Reply& reply) {
    // The session copies the fields as they are submitted: they point into
    // the reply and these locals, with no list of strings of their own.
    const auto status = std::to_string(reply.status);
    const auto content = reply.content();
    const auto length = std::to_string(content.size());
    auto field = [](std::string_view k, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    boost::container::small_vector<nghttp2_nv, 6> nva;
    nva.push_back(field(":status", status));
    if (!reply.content_type.empty()) nva.push_back(field("content-type", reply.content_type));
    // Field names go out in lower case; only names that are not get a copy,
    // kept where no growth moves it.
    std::vector<std::string> lowered;
    lowered.reserve(reply.headers.size());
    for (const auto& [k, v] : reply.headers) {
      std::string_view name = k;
      if (std::ranges::any_of(k, [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
        auto& low = lowered.emplace_back(k);
        for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        name = low;
      }
      nva.push_back(field(name, v));
    }
    if (reply.status != 204 && reply.status != 304) nva.push_back(field("content-length", length));
    const bool with_body = s.req.method != "HEAD" && !content.empty();
    if (with_body) {
      if (reply.shared.data()) {
        s.out = reply.shared;
        s.keep = std::move(reply.owner);
        s.shared_out = true;
      } else {
        s.own = std::move(reply.body);
        s.out = s.own;
      }
      unsent_ += s.out.size();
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
  // The writer is the writer from the moment it is spawned: the streams
  // answered before it runs add to its first write, with no writer of
  // their own.
  void kick() {
    if (writing_ || dead_) return;
    writing_ = true;
    asio::co_spawn(sock_.get_executor(), flush_guarded(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> flush_guarded(std::shared_ptr<Connection> c) {
    try {
      co_await c->send();
    } catch (...) {
      c->writing_ = false;
      c->finish();
    }
  }

  // Sends what the session has queued; one writer at a time, and a writer
  // keeps going until nothing is left, so a call that finds one busy can go.
  asio::awaitable<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    co_await send();
  }

  asio::awaitable<void> send() {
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
      if (!co_await write(out)) {
        dead_ = true;
        break;
      }
    }
    writing_ = false;
    if (!dead_) {
      enlist_waiting();
      tell();
    }
  }

  // Writes all of `out`; a client that takes none of it within the read
  // timeout has its connection closed (the watch sees to it), since
  // whatever it was sent waits in memory meanwhile. The write is tried at
  // once and its completion comes through the event loop, which lets the
  // replies of the other streams gather for the next write.
  asio::awaitable<bool> write(const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
      write_since_ = Clock::now();
      watch(*write_since_ + read_timeout());
      boost::system::error_code ec;
      auto n = co_await sock_.async_write_some(asio::buffer(out.data() + done, out.size() - done),
                                               asio::redirect_error(asio::use_awaitable, ec));
      write_since_.reset();
      if (ec) co_return false;
      done += n;
      moved(life_, n);
      // The socket is full: the replies behind it wait too.
      if (done < out.size()) enlist_waiting();
    }
    co_return true;
  }

  Socket sock_;
  std::array<char, 512> first_;
  Life* life_ = nullptr;
  // Requests keep a pointer to it (req.life) while their handlers run,
  // which may be after the connection has ended.
  std::shared_ptr<Life> keep_life_;
  Frames frames_;
  asio::steady_timer watch_;
  Clock::time_point watch_due_ = Clock::time_point::max();  // when armed
  bool head_started_ = false;
  std::uint64_t head_from_ = 0;
  Clock::time_point head_since_;
  std::optional<Clock::time_point> write_since_;  // a write waits for the socket
  std::array<std::size_t, 5> phases_{};           // streams in each phase
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t header_bytes_ = 0;                // the kept header fields of its open streams
  std::size_t header_taken_ = 0;                // its room in the overall bound
  std::size_t unsent_ = 0;                      // reply bytes not yet taken by the session
  std::size_t routing_ = 0;                     // streams being handled
  std::vector<std::weak_ptr<Stream>> waiting_;  // for their turn to be routed
  bool awaits_room_ = false;                    // for the replies of all connections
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
