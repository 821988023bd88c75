/*
 * Tries the candidate docker commands in turn and answers with the containers listed by the first
 * one that exits with 0. When none does, the text of the last failure passes through shown_error
 * into a normal JSON reply with available false.
 */
#include "services/docker.hpp"

#include <string>

#include "core/child.hpp"
#include "core/json_read.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::docker {
namespace {

using ojson = nlohmann::ordered_json;

std::chrono::milliseconds limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_DOCKER_MS", 4000));
}

std::string first_nonblank(std::string_view text) {
  std::string found;
  util::each_line(text, [&](std::string_view line) {
    if (found.empty() && !util::trim_space(line).empty()) found = util::trim_space(line);
  });
  return found;
}

}  // namespace

ojson containers(std::string_view out) {
  ojson list = ojson::array();
  util::each_line(out, [&](std::string_view line) {
    auto v = json_read::parse(line, false);
    if (!v) return;
    // An absent key gives null, and so does a line that is JSON but no object: a bare 3 still adds
    // a record, with five nulls.
    auto field = [&](const char* key) {
      if (!v->is_object()) return ojson(nullptr);
      auto it = v->find(key);
      return it == v->end() ? ojson(nullptr) : ojson(*it);
    };
    ojson c;
    c["name"] = field("Names");
    c["image"] = field("Image");
    c["status"] = field("Status");
    c["ports"] = field("Ports");
    c["id"] = field("ID");
    list.push_back(std::move(c));
  });
  return {{"available", true}, {"containers", std::move(list)}};
}

std::string shown_error(std::string_view last) {
  // "Cannot connect to the Docker daemon" contains "daemon" and is replaced; "docker didn't
  // answer" matches no marker and is shown as it is.
  for (std::string_view marker : {"pipe", "daemon", "could not be found"})
    if (last.find(marker) != std::string_view::npos) return "Docker Desktop isn't running";
  return std::string(last);
}

runtime::task<http::Reply> get_docker(http::Request&) {
  std::string last = "docker not found";
  for (auto cmd : proc::docker_cmds()) {
    child::Spec spec;
    spec.argv = {std::move(cmd), "ps", "--format", "{{json .}}"};
    // The limit holds for each command, so two that hang take about 8 seconds at the default 4000
    // ms.
    spec.timeout = limit();
    auto r = co_await child::exec(std::move(spec));
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->timed_out) {
      last = "docker didn't answer";
      continue;
    }
    if (r->status == 0) co_return http::Reply::json(containers(proc::lossy_utf8(r->out)));
    // The first line with text on stderr is preferred, then one on stdout, then a fixed text, so
    // the error is never empty.
    last = first_nonblank(proc::lossy_utf8(r->err));
    if (last.empty()) last = first_nonblank(proc::lossy_utf8(r->out));
    if (last.empty()) last = "docker failed";
  }
  ojson reply;
  reply["available"] = false;
  reply["error"] = shown_error(last);
  co_return http::Reply::json(reply);
}

}  // namespace corvantis::docker
