// Session listing and transcript search on a generated HOME
// (bench/gen_sessions.py; CORVANTIS_BENCH_HOME, default
// /tmp/corvantis-bench-home). The listing benchmarks start 30 `sleep`
// processes with registry entries pointing at 30 of the transcripts.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/process.hpp"
#include "core/child.hpp"
#include "overview/history.hpp"
#include "platform/proc.hpp"
#include "sessions/registry.hpp"
#include "sessions/transcript.hpp"

using namespace corvantis;

// Handed to posix_spawnp, so each `sleep` inherits this process's environment, with the HOME that
// home() has set by then.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& home() {
  // The initialiser runs once, at the first call: HOME is set first, then the process is started,
  // and a path built from home() can only come after both.
  static const fs::path h = [] {
    const char* env = std::getenv("CORVANTIS_BENCH_HOME");
    fs::path p = env ? env : "/tmp/corvantis-bench-home";
    ::setenv("HOME", p.c_str(), 1);
    app::start_process();
    return p;
  }();
  return h;
}

fs::path projects() {
  return home() / ".claude/projects";
}

// The start as the agent records it here: clock ticks on Linux, or the
// `ps` text with CORVANTIS_BENCH_LSTART=1 (and elsewhere).
std::string recorded_start(pid_t pid) {
  const char* form = std::getenv("CORVANTIS_BENCH_LSTART");
  if (!form || std::string(form) != "1") {
    // A pid that is missing from the result, or that has no tick count, falls through to the `ps`
    // text below.
    if (auto start = proc::start_times({pid}); start.contains(pid) && start[pid].ticks)
      return std::to_string(*start[pid].ticks);
  }
  // TZ is fixed so that the text does not change with the machine's time zone. A failed run gives
  // an empty string.
  auto ps = child::run({.argv = {"ps", "-p", std::to_string(pid), "-o", "lstart="}, .env = {{"TZ", "UTC"}}});
  return ps ? ps->out : "";
}

// 30 live sessions for the life of the benchmark process.
class Live {
 public:
  Live() {
    const auto transcripts = history::sessions(projects());
    fs::create_directories(folder());
    // With fewer than 30 transcripts there are only as many sessions as transcripts.
    for (std::size_t i = 0; i < 30 && i < transcripts.size(); ++i) {
      pid_t pid = -1;
      // The processes end by themselves after an hour, so the benchmarks that need them alive must
      // be done by then.
      const char* argv[] = {"sleep", "3600", nullptr};
      ::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
      pids.push_back(pid);
      // The session id is the transcript's file name without its extension (`abc.jsonl` gives
      // `abc`), which ties the entry to that file. updatedAt runs from 0 upwards, so no two
      // entries share a time.
      const nlohmann::json e = {{"sessionId", transcripts[i].first.stem().string()},
                                {"pid", pid},
                                {"procStart", recorded_start(pid)},
                                {"cwd", "/work"},
                                {"startedAt", 1},
                                {"updatedAt", static_cast<int>(i)},
                                {"name", "agent" + std::to_string(i)}};
      // The temporary stream closes at the end of the statement, so the entry is written out
      // before the next process starts.
      std::ofstream(folder() / (std::to_string(pid) + ".json")) << e.dump();
    }
  }
  ~Live() {
    // waitpid after the kill reaps each child, so none stays behind as a zombie.
    for (auto p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // The error code overload keeps a failed removal from throwing out of a destructor. The whole
    // folder goes, not just the entries written here, so the home must be a generated one.
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }
  static fs::path folder() { return home() / ".claude/sessions"; }
  std::vector<pid_t> pids;
};

Live& live() {
  // Shared by the benchmarks and destroyed at normal exit. The constructor calls home(), whose
  // static is therefore finished first and destroyed later, so the destructor can still use
  // folder().
  static Live l;
  return l;
}

void rss_counter(benchmark::State& state) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux counts ru_maxrss in KiB, so 204800 becomes 200. It is the peak of the whole process and
  // never falls, so benchmarks run earlier count too.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_ListingCold(benchmark::State& state) {
  // Called ahead of the loop so that starting the processes is not timed.
  live();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    transcript::prune_tails({});  // every tail summary read afresh
    state.ResumeTiming();
    n = registry::to_json(registry::sessions()).size();
  }
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_ListingCold)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListingWarm(benchmark::State& state) {
  live();
  // One untimed listing first, so that the loop does not pay for tail summaries nobody has read
  // yet.
  std::size_t n = registry::to_json(registry::sessions()).size();
  for (auto _ : state) n = registry::to_json(registry::sessions()).size();
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_ListingWarm)->Unit(benchmark::kMillisecond);

// The liveness test of a whole listing: the start times of 30 processes,
// from /proc (Linux) or one `ps` child...
void BM_StartTimes(benchmark::State& state) {
  auto& l = live();
  const std::vector<std::int64_t> pids(l.pids.begin(), l.pids.end());
  for (auto _ : state) benchmark::DoNotOptimize(proc::start_times(pids));
}
BENCHMARK(BM_StartTimes)->Unit(benchmark::kMicrosecond);

// ...and what one `ps` child for the same list costs.
void BM_OnePsForAll(benchmark::State& state) {
  auto& l = live();
  std::string list;
  // Builds the comma-separated form `ps -p` takes, such as 101,102,103; the separator is left out
  // only before the first pid.
  for (auto p : l.pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  for (auto _ : state)
    benchmark::DoNotOptimize(child::run({.argv = {"ps", "-p", list, "-o", "pid=,lstart="}, .env = {{"TZ", "UTC"}}}));
}
BENCHMARK(BM_OnePsForAll)->Unit(benchmark::kMillisecond)->Iterations(20);

// A needle the corpus is not expected to hold; the hits counter of the search below shows whether
// that is so.
constexpr const char* kAbsent = "zqxjvkwpq";

void BM_SearchWorstCase(benchmark::State& state) {
  std::size_t hits = 0;
  for (auto _ : state) hits = history::search(projects(), kAbsent, 25, {}).size();
  std::uintmax_t bytes = 0;
  // Sizes are added up after the loop, outside the timing. Each iteration is credited with the
  // whole corpus, so 500 MB over 3 iterations counts as 1500 MB processed.
  for (const auto& [p, ms] : history::sessions(projects())) bytes += fs::file_size(p);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["corpus_mb"] = static_cast<double>(bytes) / 1048576;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  rss_counter(state);
}
BENCHMARK(BM_SearchWorstCase)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same needle, case-insensitive, over the same files.
void BM_RgCount(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        child::run({.argv = {"rg", "-c", "-i", "-F", "--no-ignore", "--hidden", kAbsent, projects().string()}}));
}
BENCHMARK(BM_RgCount)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchCommon(benchmark::State& state) {
  std::size_t hits = 0;
  // Same folder and same limit argument as the worst case, so the two differ only in the needle.
  for (auto _ : state) hits = history::search(projects(), "deploy cluster", 25, {}).size();
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
