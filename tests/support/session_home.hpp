#pragma once
// A temporary HOME with the agent's session registry and transcripts, and
// real `sleep` processes standing in for running sessions.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace corvantis::testing_support {

// A live process with the start time `ps` shows for it in UTC.
class Sleeper {
 public:
  Sleeper() {
    child_ = Child({"sleep", "600"});
    pid_ = child_.pid();
    lstart_ = run({"ps", "-p", std::to_string(pid_), "-o", "lstart="}, {{"TZ", "UTC"}}).out;
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat(std::istreambuf_iterator<char>(f), {});
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      std::string field;
      for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) ticks_ = field;
    }
  }
  ~Sleeper() { stop(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    child_.kill();
    dead_ = pid_;
    pid_ = -1;
  }
  pid_t pid() const { return pid_ > 0 ? pid_ : dead_; }
  const std::string& lstart() const { return lstart_; }
  // The start as the agent records it on Linux: clock ticks after boot,
  // field 22 of /proc/PID/stat; empty elsewhere.
  const std::string& ticks() const { return ticks_; }

 private:
  Child child_;
  pid_t pid_ = -1, dead_ = -1;
  std::string lstart_, ticks_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Empty when the file cannot be read. A /proc file whose process ends while
// it is read fails with ESRCH, which the stream library throws from inside
// its buffer whatever the stream's exception mask.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(f), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// A registry entry for a session run by `s`.
inline nlohmann::json entry_for(const Sleeper& s, const std::string& id,
                                nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json e = {{"sessionId", id},
                      {"pid", s.pid()},
                      {"procStart", s.lstart()},
                      {"cwd", "/work/" + id},
                      {"startedAt", 1700000000000},
                      {"updatedAt", 1700000000000},
                      {"messagingSocketPath", "/tmp/none.sock"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

inline void write_entry(const std::filesystem::path& home, const std::string& file, const nlohmann::json& e) {
  write_text(home / ".claude/sessions" / (file + ".json"), e.dump());
}

inline std::filesystem::path write_transcript(const std::filesystem::path& home, const std::string& id,
                                              const std::vector<nlohmann::json>& lines,
                                              const std::string& project = "-work-project") {
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  auto p = home / ".claude/projects" / project / (id + ".jsonl");
  write_text(p, text);
  return p;
}

inline nlohmann::json user_line(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
}
inline nlohmann::json assistant_line(nlohmann::json content) {
  return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}};
}

}  // namespace corvantis::testing_support
