/*
 * Sends one user message into a running session over its Unix stream socket. Both coroutines move
 * their arguments into a closure and run it on the blocking pool, where send_to looks for the
 * token, has wire build the bytes and hands them to deliver. Token trouble splits two ways: a
 * folder that cannot be listed stops the send, while a missing or unusable token only drops the
 * auth line. One deadline covers connecting and writing, so a blocking call gets just what the
 * earlier ones left of it.
 */
#include "sessions/inject.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/util.hpp"
#include "sessions/registry.hpp"

namespace corvantis::inject {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives the next blocking call on fd what is left of the time limit.
bool arm(int fd, Clock::time_point deadline) {
  // Less than a microsecond left counts as run out. Passing zero on would do the opposite, since a
  // zero timeval means no timeout.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  // The microseconds field must stay below one million, so 2,500,000 left becomes 2 s and 500,000
  // µs.
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A call that ran out of its time limit reports that, not "try again".
std::string os_error(int err) {
  // The socket is blocking, so these codes come from the send timeout set in arm.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) err = ETIMEDOUT;
  return std::strerror(err);
}

}  // namespace

std::chrono::milliseconds limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_INJECT_MS", 5000));
}

std::expected<std::optional<std::string>, std::error_code> peer_token(const fs::path& dir, std::int64_t pid) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  // The dot ends the pid: 12 matches "12.a.key" but not "123.a.key".
  const auto prefix = std::to_string(pid) + ".";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  // A listing that breaks off midway is no error; the newest file found until then is used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".key")) continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    // A file whose time cannot be read, for instance because it was just removed, is passed over.
    if (tec) continue;
    // Claude Code leaves older token files behind; the newest one is live.
    if (!newest || t > newest_time || (t == newest_time && it->path() > *newest)) {
      // Equal times go to the greater path, so the choice does not hang on the listing order.
      newest = it->path();
      newest_time = t;
    }
  }
  if (!newest) return std::nullopt;
  auto text = files::read_file(*newest);
  if (!text) return std::nullopt;
  // Only the newest file is tried. If it is no JSON object or has no string token, the answer is
  // "no token", not an older file's token.
  auto parsed = json_read::parse_or_discard(*text);
  if (!parsed.is_object()) return std::nullopt;
  auto token = parsed.find("peerToken");
  if (token == parsed.end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

std::string wire(const std::optional<std::string>& token, std::string_view text) {
  std::string out;
  // Token "t" and text "hi" give {"token":"t","type":"auth"} and then
  // {"message":{"content":"hi","role":"user"},"type":"user"}. JSON escapes line feeds inside
  // strings, so a message of several lines still takes one line here.
  if (token) out += util::dump(nlohmann::json{{"token", *token}, {"type", "auth"}}) + "\n";
  nlohmann::json message{{"content", std::string(text)}, {"role", "user"}};
  out += util::dump(nlohmann::json{{"message", std::move(message)}, {"type", "user"}}) + "\n";
  return out;
}

std::expected<void, std::string> deliver(const std::string& socket_path, std::string_view bytes,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below the field's, not equal it: addr is zeroed, and the byte left over
  // ends the path.
  if (socket_path.size() >= sizeof addr.sun_path) return std::unexpected("socket: " + os_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const files::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (!sock) return std::unexpected("socket: " + os_error(errno));
#ifdef SO_NOSIGPIPE
  // Writing to a peer that has closed would raise SIGPIPE, which ends the process by default. This
  // option, or MSG_NOSIGNAL on the send below, turns it into an ordinary error.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (!arm(fd, deadline)) return std::unexpected("socket: " + os_error(ETIMEDOUT));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("socket: " + os_error(errno));
  while (!bytes.empty()) {
    // Arming again on each round keeps partial sends and interrupted calls inside the one
    // deadline. Errors from here on lack the "socket: " prefix, which marks a failure up to
    // connecting.
    if (!arm(fd, deadline)) return std::unexpected(os_error(ETIMEDOUT));
#ifdef MSG_NOSIGNAL
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    auto n = ::send(fd, bytes.data(), bytes.size(), 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(os_error(EIO));
    // send may take only part of the buffer: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The peer reads end of file after the last line. Nothing is read back, so success means the
  // bytes were handed over, not that the session acted on them.
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(os_error(errno));
  return {};
}

namespace {

// Blocking.
err::Result<void> send_to(const registry::Entry& entry, std::string_view text) {
  if (!entry.messagingSocketPath) return err::invalid("this session has no messaging socket (older Claude Code?)");
  // An entry without a pid looks for files starting with "0."; finding none, the message goes
  // without an auth line.
  auto token = peer_token(util::home() / ".claude" / "sessions", entry.pid.value_or(0));
  if (!token) return err::failed(token.error());
  auto sent = deliver(*entry.messagingSocketPath, wire(*token, text), limit());
  if (!sent) return err::failed(std::move(sent.error()));
  return {};
}

}  // namespace

runtime::task<err::Result<void>> inject(std::string id, std::string text) {
  // The closure owns both strings, and the registry lookup runs in it too, so one trip to the pool
  // does everything.
  auto work = [id = std::move(id), text = std::move(text)]() -> err::Result<void> {
    auto entry = registry::local_entry(id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return send_to(*entry, text);
  };
  co_return co_await runtime::blocking(std::move(work));
}

runtime::task<err::Result<void>> inject_entry(registry::Entry entry, std::string text) {
  auto work = [entry = std::move(entry), text = std::move(text)] { return send_to(entry, text); };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace corvantis::inject
