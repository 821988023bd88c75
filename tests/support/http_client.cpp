/*
 * Gives tests two ways to reach a loopback server. request() and its shorthands go through the
 * outside client and throw when it reports an error. connect_loopback, send_all and raw_exchange
 * work on a bare socket, for bytes no client would produce, and final_status picks the result out
 * of the raw text that comes back.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace corvantis::testing_support {

outside::Response request(const std::string& method, const std::string& url, const std::string& body, Headers headers) {
  outside::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout = std::chrono::seconds(60);
  auto res = outside::send(r);
  if (!res) throw std::runtime_error(res.error());
  return *res;
}

outside::Response get(const std::string& url, Headers headers) {
  return request("GET", url, {}, std::move(headers));
}

outside::Response send_json(const std::string& method, const std::string& url, const nlohmann::json& body) {
  return request(method, url, body.dump(), {{"Content-Type", "application/json"}});
}

files::Fd connect_loopback(unsigned short port) {
  // Close-on-exec keeps the connection out of programs the test starts, which would otherwise hold
  // it open.
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that ends the test. A
    // send may take only part, hence the loop.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads while still sending, so that two full socket buffers cannot leave both sides waiting for
// each other.
std::string raw_exchange(unsigned short port, const std::string& bytes, bool half_close, int timeout_ms) {
  const auto conn = connect_loopback(port);
  const int fd = conn.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  std::string in;
  char buf[65536];
  std::size_t sent = 0;
  bool sending = true;
  while (left() > 0) {
    if (sending && sent == bytes.size()) {
      sending = false;
      if (half_close) ::shutdown(fd, SHUT_WR);
    }
    // POLLOUT only while there is something to send; a writable socket would otherwise wake every
    // poll at once.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, left()) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      auto n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (errno != EAGAIN && errno != EINTR)
        sending = false;
    }
  }
  return in;
}

// For "HTTP/1.1 100 Continue", a blank line and "HTTP/1.1 200 OK" it steps past the first and
// returns 200.
unsigned final_status(const std::string& text) {
  std::size_t at = 0;
  while (text.compare(at, 5, "HTTP/") == 0) {
    auto sp = text.find(' ', at);
    if (sp == std::string::npos || sp + 4 > text.size()) return 0;
    unsigned status = static_cast<unsigned>(std::stoul(text.substr(sp + 1, 3)));
    // 101 is final too, since what follows it is another protocol.
    if (status >= 200 || status == 101) return status;
    auto end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) return 0;
    at = end + 4;
  }
  return 0;
}

}  // namespace corvantis::testing_support
