#pragma once
// Agent sessions run by the fake agent (tests/fakes/fake_claude) in windows of
// a private tmux server, started by the real executable: the folders, the
// server, and what the fake logged about each session it ran (one <pid>.json
// per session under $CORVANTIS_FAKE_CLAUDE_DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

namespace corvantis::testing_support {

struct FakeSession {
  int pid = 0;
  std::string id;
  std::vector<std::string> argv;
  std::string cwd;
  std::string token;  // the peer token it wrote beside its registry entry
  std::string name;   // what followed "--name", if anything
};

inline std::vector<FakeSession> fake_sessions(const std::filesystem::path& log) {
  std::vector<FakeSession> out;
  for (const auto& e : std::filesystem::directory_iterator(log)) {
    if (e.path().extension() != ".json") continue;
    auto j = nlohmann::json::parse(read_text(e.path()), nullptr, false);
    if (j.is_discarded()) continue;
    FakeSession s{std::stoi(e.path().stem().string()), j["sessionId"], j["argv"], j["cwd"], j["peerToken"], ""};
    auto n = std::find(s.argv.begin(), s.argv.end(), "--name");
    if (n != s.argv.end() && n + 1 != s.argv.end()) s.name = *(n + 1);
    out.push_back(std::move(s));
  }
  return out;
}

class FakeAgents : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path bin = tmp.path() / "bin";
  std::filesystem::path log = tmp.path() / "log";
  std::filesystem::path project = tmp.path() / "project";
  std::string socket = (tmp.path() / "tmux.sock").string();
  std::unique_ptr<ServerProcess> server;

  // Starts the server with `claude` being the fake, and the extra variables.
  void start(std::map<std::string, std::string> env) {
    for (const auto& d : {home, bin, log, project}) std::filesystem::create_directories(d);
    std::filesystem::create_symlink(std::filesystem::path(CORVANTIS_FAKES) / "fake_claude", bin / "claude");
    ServerProcess::Options o;
    o.home = home;
    o.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
             {"CORVANTIS_FAKE_CLAUDE_DIR", log.string()},
             {"CORVANTIS_TMUX_SOCKET", socket}};
    o.env.merge(env);
    server = std::make_unique<ServerProcess>(o);
  }
  void TearDown() override {
    server.reset();
    run({"tmux", "-S", socket, "kill-server"});
  }

  std::vector<FakeSession> sessions() { return fake_sessions(log); }
  std::string socket_log(const FakeSession& s) { return read_text(log / (std::to_string(s.pid) + ".socket")); }
};

}  // namespace corvantis::testing_support
