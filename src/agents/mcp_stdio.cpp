#include "agents/mcp_stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/mcp_tools.hpp"
#include "core/json_read.hpp"
#include "core/util.hpp"

namespace corvantis::mcp {
namespace {

enum class Line { read, too_long, end };

// Reads standard input line by line. A line longer than `max` is taken in
// and dropped as it arrives, never held whole: whatever a client sends, the
// loop's memory stays bounded.
class LineReader {
 public:
  LineReader(int fd, std::size_t max) : fd_(fd), max_(max) {}

  // One line, without its line feed and without a carriage return right
  // before it. End at end of input with nothing read, or on a read error.
  Line next(std::string& line) {
    line.clear();
    bool any = false, too_long = false;
    for (;;) {
      if (at_ == got_) {
        at_ = 0;
        // read(2), not fread: fread waits to fill the whole buffer, and a
        // client sends one request and waits for its answer.
        ssize_t n = 0;
        do n = ::read(fd_, buf_, sizeof buf_);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
          got_ = 0;
          if (!any || n < 0) return Line::end;
          break;
        }
        got_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buf_ + at_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', got_ - at_));
      const std::size_t n = lf ? static_cast<std::size_t>(lf - start) : got_ - at_;
      if (!too_long && line.size() + n > max_) {
        too_long = true;
        std::string().swap(line);
      }
      if (!too_long) line.append(start, n);
      at_ += n;
      if (lf) {
        ++at_;
        break;
      }
    }
    if (too_long) return Line::too_long;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Line::read;
  }

 private:
  int fd_;
  std::size_t max_;
  char buf_[64 * 1024];
  std::size_t at_ = 0, got_ = 0;
};

}  // namespace

std::string frame(const nlohmann::json& reply) {
  return util::dump(reply);
}

std::optional<nlohmann::json> handle(const std::string& base, const nlohmann::json& msg) {
  if (!msg.is_object() || !msg.contains("id")) return std::nullopt;
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  std::string method;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  const nlohmann::json* params = nullptr;
  if (auto p = msg.find("params"); p != msg.end()) params = &*p;

  if (method == "ping") {
    reply["result"] = nlohmann::json::object();
  } else if (method == "initialize") {
    std::string version = "2024-11-05";
    if (params && params->is_object()) {
      auto v = params->find("protocolVersion");
      if (v != params->end() && v->is_string()) version = v->get<std::string>();
    }
    reply["result"] = {{"protocolVersion", version},
                       {"capabilities", {{"tools", nlohmann::json::object()}}},
                       {"serverInfo", {{"name", "corvantis"}, {"version", "0.1.2"}}},
                       {"instructions", onto::instructions()}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", mcp::tools()}};
  } else if (method == "tools/call") {
    reply["result"] = mcp::call(base, params ? *params : nlohmann::json());
  } else {
    reply["error"] = {{"code", -32601}, {"message", "unknown method " + method}};
  }
  return reply;
}

std::optional<std::string> answer(const std::string& base, std::string_view line) {
  // A line that is not valid UTF-8 is dropped like any other unreadable
  // line: one bad line must not take an agent's tools away.
  if (!util::valid_utf8(line)) return std::nullopt;
  // Nesting past the common limit is unreadable too: such an id would
  // exhaust the stack when it is copied into the reply.
  auto msg = json_read::parse(line, false);
  if (!msg) return std::nullopt;
  auto reply = handle(base, *msg);
  if (!reply) return std::nullopt;
  return frame(*reply);
}

void run() {
  auto base = "http://127.0.0.1:" + util::env("CORVANTIS_PORT").value_or("7777");
  // Lines of several megabytes are ordinary (pasted files); far beyond that
  // nothing a tool takes makes sense.
  const auto max = static_cast<std::size_t>(util::env_ms("CORVANTIS_MCP_LINE_MAX", 32 * 1024 * 1024));
  LineReader reader(STDIN_FILENO, max);
  std::string line;
  for (;;) {
    auto got = reader.next(line);
    if (got == Line::end) return;
    if (got == Line::too_long) continue;  // dropped like any line that does not parse
    auto reply = answer(base, line);
    if (!reply) continue;
    auto text = std::move(*reply);
    text += '\n';
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return;
  }
}

}  // namespace corvantis::mcp
