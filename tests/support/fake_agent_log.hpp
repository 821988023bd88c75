#pragma once
// What the fake agent (tests/fakes/fake_claude) logged about the sessions it
// ran: one <pid>.json per session under $CORVANTIS_FAKE_CLAUDE_DIR.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/session_home.hpp"

namespace testing_support {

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

}  // namespace testing_support
