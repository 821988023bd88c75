// Session listing and transcript search on a generated HOME
// (bench/gen_sessions.py). Usage:
//   sessions_bench HOME list     30 live sessions: cold and warm listing
//   sessions_bench HOME search   worst-case search, compared with `rg -c`
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/child.hpp"
#include "overview/history.hpp"
#include "platform/proc.hpp"
#include "sessions/registry.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double time_ms(F f) {
  const auto t = Clock::now();
  f();
  return ms_since(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long max_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

int list(const fs::path& home) {
  const auto folder = home / ".claude/projects";
  auto transcripts = history::sessions(folder);
  if (transcripts.size() < 30) return fmt::print(stderr, "too few transcripts\n"), 1;
  std::vector<pid_t> pids;
  const auto reg = home / ".claude/sessions";
  fs::create_directories(reg);
  for (int i = 0; i < 30; ++i) {
    pid_t pid = -1;
    const char* argv[] = {"sleep", "600", nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    pids.push_back(pid);
    auto ps = child::run({.argv = {"ps", "-p", std::to_string(pid), "-o", "lstart="}, .env = {{"TZ", "UTC"}}});
    nlohmann::json e = {{"sessionId", transcripts[i].first.stem().string()}, {"pid", pid}, {"procStart", ps->out},
                        {"cwd", "/work"}, {"startedAt", 1}, {"updatedAt", i}, {"name", "agent" + std::to_string(i)}};
    std::ofstream(reg / (std::to_string(pid) + ".json")) << e.dump();
  }
  std::size_t n = 0;
  const double cold = time_ms([&] { n = registry::local_sessions().size(); });
  std::vector<double> warm;
  for (int i = 0; i < 20; ++i) warm.push_back(time_ms([&] { registry::local_sessions(); }));
  std::vector<double> per_entry;
  for (int i = 0; i < 5; ++i)
    per_entry.push_back(time_ms([&] {
      for (auto p : pids) proc::started_at(p, "x");
    }));
  fmt::print("listing of {} live sessions: cold {:.1f} ms, warm median {:.1f} ms (min {:.1f})\n", n, cold,
             median(warm), *std::min_element(warm.begin(), warm.end()));
  fmt::print("for comparison, one ps per session (30 children): median {:.1f} ms\n", median(per_entry));
  for (auto p : pids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  fs::remove_all(reg);
  return 0;
}

int search(const fs::path& home) {
  const auto folder = home / ".claude/projects";
  const std::string needle = "zqxjvkwpq";
  std::uintmax_t bytes = 0;
  const auto all = history::sessions(folder);
  for (const auto& [p, ms] : all) bytes += fs::file_size(p);
  fmt::print("corpus: {} transcripts, {:.0f} MiB\n", all.size(), bytes / 1048576.0);
  std::vector<double> ours, rg;
  for (int i = 0; i < 3; ++i) {
    std::size_t hits = 1;
    ours.push_back(time_ms([&] { hits = history::search(folder, needle, 25, {}).size(); }));
    if (hits != 0) fmt::print("unexpected hits: {}\n", hits);
    rg.push_back(time_ms([&] {
      child::run({.argv = {"rg", "-c", "--no-ignore", "--hidden", "-i", "-F", needle, folder.string()}});
    }));
  }
  fmt::print("worst-case search (no hit, every file read): median {:.0f} ms; rg -c -i -F same needle: {:.0f} ms; "
             "ratio {:.2f}\n",
             median(ours), median(rg), median(ours) / median(rg));
  const double common = time_ms([&] { history::search(folder, "deploy cluster", 25, {}); });
  fmt::print("common query (25 hits, stops early): {:.1f} ms\n", common);
  fmt::print("peak resident memory of this process: {} MiB\n", max_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fmt::print(stderr, "usage: sessions_bench HOME list|search\n"), 2;
  const fs::path home = fs::absolute(argv[1]);
  ::setenv("HOME", home.c_str(), 1);
  const std::string mode = argv[2];
  if (mode == "list") return list(home);
  if (mode == "search") return search(home);
  return 2;
}
