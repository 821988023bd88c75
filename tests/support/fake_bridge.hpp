#pragma once
// The fake WhatsApp bridge (tests/fakes/fake_bridge), started by the server
// in place of node: the files a test steers it through and reads it by.
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/session_home.hpp"

namespace corvantis::testing_support {

// The JSON values of a file of JSON lines (lines that do not parse skipped).
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);)
    if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
  return out;
}

class FakeBridge {
 public:
  explicit FakeBridge(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

  // What the server needs to run it.
  std::map<std::string, std::string> env() const {
    return {{"CORVANTIS_NODE", (std::filesystem::path(CORVANTIS_FAKES) / "fake_bridge").string()},
            {"CORVANTIS_FAKE_BRIDGE_DIR", dir_.string()}};
  }
  // A line for it to write to the server ("exit" ends it instead).
  void emit(const nlohmann::json& event) const { emit_raw(event.dump()); }
  void emit_raw(const std::string& line) const { std::ofstream(dir_ / "emit.jsonl", std::ios::app) << line << "\n"; }
  // How it answers sends: "sent", "error", "noid", "ignore" or "hang".
  void mode(const std::string& how) const { write_text(dir_ / "mode", how); }
  // The commands it was sent, oldest first.
  std::vector<nlohmann::json> commands() const { return json_lines(dir_ / "commands.jsonl"); }
  // One record ({argv, pid}) per start.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    for (auto& j : json_lines(dir_ / "starts.jsonl"))
      if (j.contains("argv")) out.push_back(j);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace corvantis::testing_support
