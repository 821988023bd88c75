/*
 * Builds frames as plain byte strings, so a test can join, cut or alter them before send() writes
 * them out. Replies come in only through read_until, which appends to in_ and lets parse() turn
 * whole frames into per-stream results, window counts and the connection's GOAWAY code. upload()
 * alternates between sending DATA and reading window updates. The header compression state belongs
 * to the connection, so header blocks have to be sent in the order they were built.
 */
#pragma once
// HTTP/2 as raw frames over a blocking loopback socket, for tests that send
// what a well-behaved client library never would: frames that contradict
// each other, several frames in one write, frames cut short.
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace corvantis::testing_support {

class H2Frames {
 public:
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  enum Type : std::uint8_t {
    DATA = 0,
    HEADERS = 1,
    RST_STREAM = 3,
    SETTINGS = 4,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9
  };
  // END_STREAM and ACK are the same bit; the frame type decides which is meant.
  enum Flag : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

  // What the server has sent on one stream so far. An entry appears at the first mention of its
  // id, so an untouched one just means nothing arrived.
  struct Stream {
    std::optional<int> status;
    std::optional<std::uint32_t> reset;  // the error code of a RST_STREAM
    std::string body;
    bool ended = false;
  };

  // Only connects; the test sends opening() itself, or something else in its place.
  explicit H2Frames(unsigned short port) {
    fd_ = connect_loopback(port);
    // 4096 bytes is the table size HTTP/2 starts with, which the peer's decoder assumes as well.
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Frames() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }
  H2Frames(const H2Frames&) = delete;
  H2Frames& operator=(const H2Frames&) = delete;

  // Nothing is checked, so type, flags and id may contradict each other. The length takes three
  // bytes, high byte first: a payload of 300 bytes gives 0, 1, 44.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
    std::string out;
    const auto n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((static_cast<std::uint32_t>(id) >> shift) & 0xff);
    out += payload;
    return out;
  }
  // The client's opening: the preface and empty settings.
  static std::string opening() { return std::string(kPreface) + frame(SETTINGS, 0, 0, {}); }

  // A HEADERS frame with the whole header block.
  std::string headers(std::int32_t id, const std::vector<std::pair<std::string, std::string>>& fields,
                      bool end_stream) {
    // The entries only point into `fields`, which outlives the deflate call.
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    // Sized for the worst case, then cut to the length really written.
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    // This may add fields to the shared table that later blocks refer to. A block built but not
    // sent can leave the server unable to decode the next ones.
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(), nva.data(),
                                   nva.size());
    if (n < 0) throw std::runtime_error("deflate failed");
    block.resize(static_cast<std::size_t>(n));
    return frame(HEADERS, static_cast<std::uint8_t>(END_HEADERS | (end_stream ? END_STREAM : 0)), id, block);
  }
  std::string request(std::int32_t id, const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> extra, bool end_stream) {
    // Pseudo-header fields have to come before the ordinary ones, so `extra` goes last.
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    for (auto& f : extra) h.push_back(std::move(f));
    return headers(id, h, end_stream);
  }

  // Does no window accounting: DATA sent directly through here is not seen by window() or
  // connection_window().
  bool send(std::string_view bytes) { return send_all(fd_.get(), bytes); }

  // The window the server gives a stream (its initial window, its updates,
  // less what was sent on it) and the connection.
  std::int64_t window(std::int32_t id) { return initial_window_ + granted_[id] - sent_[id]; }
  std::int64_t connection_window() const { return connection_window_; }

  // Sends each stream's body within the windows the server gives, reading
  // its frames meanwhile, the last frame of each with END_STREAM. A stream
  // the server answered or reset early sends no more. False when the server
  // gave no window for `bound`.
  bool upload(const std::map<std::int32_t, std::string>& bodies,
              std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::map<std::int32_t, std::size_t> at;
    std::map<std::int32_t, bool> done;
    for (;;) {
      bool all = true, sent = false;
      // One frame per stream and pass, so the uploads interleave and no single body takes the
      // whole connection window first.
      for (const auto& [id, body] : bodies) {
        if (done[id]) continue;
        auto& s = streams_[id];
        if (s.reset || s.ended) {
          done[id] = true;
          continue;
        }
        all = false;
        auto& off = at[id];
        // 16384 is the largest frame payload every HTTP/2 peer must accept. With open windows, a
        // body of 40000 bytes goes as 16384, 16384 and 7232.
        const auto room = std::min<std::int64_t>({window(id), connection_window_, 16384});
        const auto n = static_cast<std::size_t>(
            std::max<std::int64_t>(0, std::min<std::int64_t>(room, static_cast<std::int64_t>(body.size() - off))));
        // Out of window with data left. An empty body gets past this and goes out as one empty
        // DATA frame with END_STREAM.
        if (n == 0 && off < body.size()) continue;
        const bool last = off + n == body.size();
        if (!send(frame(DATA, last ? END_STREAM : 0, id, std::string_view(body).substr(off, n)))) return false;
        off += n;
        sent_[id] += static_cast<std::int64_t>(n);
        connection_window_ -= static_cast<std::int64_t>(n);
        sent = true;
        if (last) done[id] = true;
      }
      if (all) return true;
      const auto seen = updates_;
      // After sending, only a brief look for updates, since there may be window left. When nothing
      // could be sent, wait the full bound for an update; the bound applies to each such wait, not
      // to the whole upload.
      if (!read_until([&] { return updates_ != seen; }, sent ? std::chrono::milliseconds(1) : bound) && !sent)
        return false;
    }
  }

  // Reads frames until `done` holds, the server closes or the bound passes;
  // whether `done` held.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Checked before any reading, so a condition that earlier frames already met returns at once,
    // even on a closed connection.
    while (!done()) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        // Back to the condition once more, so that waiting for closed() itself succeeds.
        continue;
      }
      in_.append(buf, static_cast<std::size_t>(n));
      parse();
    }
    return true;
  }

  Stream& stream(std::int32_t id) { return streams_[id]; }
  bool closed() const { return closed_; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }

 private:
  void parse() {
    // Nine bytes are the fixed frame header. A frame that has only partly arrived stays in in_
    // until a later read completes it.
    while (in_.size() >= 9) {
      const auto* u = reinterpret_cast<const std::uint8_t*>(in_.data());
      std::size_t len = (std::size_t(u[0]) << 16) | (std::size_t(u[1]) << 8) | u[2];
      if (in_.size() < 9 + len) return;
      const std::uint8_t type = u[3], flags = u[4];
      // The top bit of the id is reserved and masked off.
      const std::int32_t id = static_cast<std::int32_t>(((u[5] & 0x7f) << 24) | (u[6] << 16) | (u[7] << 8) | u[8]);
      // Copied out, and the header fields read before, because the erase below invalidates `u`.
      std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
      // A big-endian 32-bit number; callers check the length first.
      auto word = [&](std::size_t at) {
        return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) | (std::uint32_t(p[at + 2]) << 8) |
               p[at + 3];
      };
      switch (type) {
        case DATA:
          // No window is given back for received data, so a test expecting more than 65535 bytes
          // in replies must send WINDOW_UPDATE frames itself.
          streams_[id].body += payload;
          if (flags & END_STREAM) streams_[id].ended = true;
          break;
        case HEADERS:
          inflate(id, payload);
          if (flags & END_STREAM) streams_[id].ended = true;
          break;
        case RST_STREAM:
          if (len >= 4) streams_[id].reset = word(0);
          break;
        case SETTINGS:
          if (!(flags & ACK)) {
            // Each setting is a two-byte id and a four-byte value. Id 4 is the initial stream
            // window; window() adds it in afresh, so a change reaches streams already open, but
            // not the connection window.
            for (std::size_t at = 0; at + 6 <= len; at += 6)
              if (((p[at] << 8) | p[at + 1]) == 4) initial_window_ = word(at + 2);
            send(frame(SETTINGS, ACK, 0, {}));
            // New settings may open a window, so upload() has to look again.
            ++updates_;
          }
          break;
        case WINDOW_UPDATE:
          if (len >= 4) {
            // Stream 0 stands for the connection as a whole.
            if (id == 0)
              connection_window_ += word(0) & 0x7fffffff;
            else
              granted_[id] += word(0) & 0x7fffffff;
            ++updates_;
          }
          break;
        case GOAWAY:
          // The error code follows the four bytes of the last stream id.
          if (len >= 8) goaway_ = word(4);
          break;
        default:
          break;
      }
    }
  }

  // Every HEADERS block passes through here, whichever stream it is for, because skipping one
  // would put the shared table out of step.
  void inflate(std::int32_t id, const std::string& block) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // Consumes some input and yields at most one field per call; the final 1 says that the block
      // is complete.
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        // A later block on the stream overwrites this, so a final status replaces an interim 1xx.
        if (name == ":status")
          streams_[id].status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Needed before the inflater can take the next block.
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (n == 0 && left == 0) return;
    }
  }

  files::Fd fd_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  std::map<std::int32_t, Stream> streams_;
  std::optional<std::uint32_t> goaway_;
  bool closed_ = false;
  // Both windows start at the protocol's default, until the server's frames change them.
  std::int64_t initial_window_ = 65535;
  std::int64_t connection_window_ = 65535;
  std::map<std::int32_t, std::int64_t> granted_, sent_;
  // Counts frames that may have opened a window; upload() compares it to notice news.
  std::uint64_t updates_ = 0;
};

}  // namespace corvantis::testing_support
