#include "core/mcp_stdio.hpp"

#include <cstdio>
#include <cstdlib>

#include "agents/mcp_tools.hpp"
#include "core/json_read.hpp"
#include "core/util.hpp"

namespace mcp {
namespace {

// Reads one line (without its line feed, and without a carriage return right
// before it). False at end of input with nothing read, or on a read error.
bool read_line(std::FILE* in, std::string& line) {
  char* buf = nullptr;
  std::size_t cap = 0;
  auto n = ::getline(&buf, &cap, in);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  line.assign(buf, static_cast<std::size_t>(n));
  std::free(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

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
  std::string line;
  while (read_line(stdin, line)) {
    auto reply = answer(base, line);
    if (!reply) continue;
    auto text = std::move(*reply);
    text += '\n';
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return;
  }
}

}  // namespace mcp
