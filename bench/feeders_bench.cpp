// The usage ledger over a generated HOME (bench/gen_sessions.py;
// CORVANTIS_BENCH_HOME, default /tmp/corvantis-ledger-home), with
// CORVANTIS_LEDGER_THREADS workers (default 4): the first scan, a rescan with
// nothing changed, a rescan after 1 MiB was appended to one transcript, and
// the ledger's memory; its totals are checked against what the generator
// recorded. Also the git summary of one folder (CORVANTIS_BENCH_GIT, default
// the working folder), cold and from the cache.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/process.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "services/forecast.hpp"
#include "services/gitstate.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;

fs::path home() {
  const char* env = std::getenv("CORVANTIS_BENCH_HOME");
  return env ? env : "/tmp/corvantis-ledger-home";
}

fs::path projects() {
  return home() / ".claude/projects";
}

unsigned threads() {
  return static_cast<unsigned>(util::env_ms("CORVANTIS_LEDGER_THREADS", 4));
}

std::uint64_t corpus_bytes() {
  std::vector<fs::path> files;
  forecast::jsonl_files(projects(), files);
  std::uint64_t n = 0;
  for (const auto& f : files) n += fs::file_size(f);
  return n;
}

double peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// User and system time of all the process's threads so far.
double process_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double heap_mb() {
  return static_cast<double>(::mallinfo2().uordblks) / 1048576.0;
}

// The generator's record of what the ledger must hold at `now`: messages
// whose hour is still inside the 8 days and whose newest file is not older
// than that, so that the check holds however long after generating it runs.
void check_totals(const forecast::Ledger& l, std::int64_t now, benchmark::State& state) {
  std::ifstream in(home() / "ledger-expected.json");
  const auto want = nlohmann::json::parse(in, nullptr, false);
  if (want.is_discarded() || !want.contains("by_hour_and_file_time")) {
    state.SkipWithError("no ledger-expected.json with hours: regenerate the corpus");
    return;
  }
  const auto cutoff = forecast::floor_hour(now - forecast::kRetention);
  double tokens = 0;
  std::size_t messages = 0;
  for (const auto& row : want["by_hour_and_file_time"]) {
    if (row[0].get<std::int64_t>() < cutoff || now - row[1].get<std::int64_t>() > forecast::kRetention) continue;
    messages += row[2].get<std::size_t>();
    tokens += row[3].get<double>();
  }
  state.counters["messages"] = static_cast<double>(l.keys());
  state.counters["tokens_diff"] = l.total() - tokens;
  if (l.keys() != messages || std::fabs(l.total() - tokens) > 1e-9 * tokens)
    state.SkipWithError(("totals differ: " + std::to_string(l.keys()) + " messages, " + std::to_string(l.total()) +
                         " tokens; expected " + std::to_string(messages) + ", " + std::to_string(tokens))
                            .c_str());
}

// The transcript the append benchmark grows; gone before the first scan so
// that the generator's totals hold.
fs::path append_target() {
  return projects() / "-bench-append" / "append.jsonl";
}

void BM_LedgerFirstScan(benchmark::State& state) {
  fs::remove_all(append_target().parent_path());
  const auto bytes = corpus_bytes();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto heap_before = heap_mb();
    auto l = std::make_unique<forecast::Ledger>();
    const auto now = util::now_ms();
    const auto cpu_before = process_cpu_ms();
    state.ResumeTiming();
    l->scan(projects(), now, threads());
    state.PauseTiming();
    cpu += process_cpu_ms() - cpu_before;
    state.counters["ledger_heap_MB"] = heap_mb() - heap_before;
    check_totals(*l, now, state);
    l.reset();  // freeing the ledger is not part of the scan
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["threads"] = threads();
  // The time of all workers per scan, which a loaded machine stretches less
  // than the scan's wall time.
  state.counters["cpu_ms_per_scan"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LedgerFirstScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

forecast::Ledger& scanned() {
  static forecast::Ledger l = [] {
    fs::create_directories(append_target().parent_path());
    std::ofstream(append_target(), std::ios::trunc);
    forecast::Ledger x;
    x.scan(projects(), util::now_ms(), threads());
    return x;
  }();
  return l;
}

void BM_LedgerRescanUnchanged(benchmark::State& state) {
  auto& l = scanned();
  for (auto _ : state) l.scan(projects(), util::now_ms(), threads());
  state.counters["files"] = static_cast<double>(l.files());
}
BENCHMARK(BM_LedgerRescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LedgerRescanAfterAppend(benchmark::State& state) {
  auto& l = scanned();
  const auto target = append_target();
  // 1 MiB of new assistant lines with fresh message ids.
  std::string chunk;
  int n = 0;
  const auto stamp = [] {
    const auto t = static_cast<std::time_t>(util::now_ms() / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return std::string(buf);
  }();
  const auto padding = std::string(600, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    chunk.clear();
    while (chunk.size() < 1048576)
      chunk += R"({"type":"assistant","timestamp":")" + stamp + R"(","message":{"id":"bench_)" + std::to_string(n++) +
               R"(","content":[{"type":"text","text":")" + padding +
               R"("}],"usage":{"input_tokens":3,"output_tokens":40,"cache_read_input_tokens":900}}})" + "\n";
    std::ofstream(target, std::ios::app | std::ios::binary) << chunk;
    state.ResumeTiming();
    l.scan(projects(), util::now_ms(), threads());
  }
  state.SetBytesProcessed(1048576 * state.iterations());
}
BENCHMARK(BM_LedgerRescanAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

template <class T>
T run(runtime::task<T> t) {
  static std::once_flag started;
  std::call_once(started, [] {
    app::start_process();
    runtime::start();
  });
  return boost::asio::co_spawn(runtime::io(), std::move(t), boost::asio::use_future).get();
}

std::string git_folder() {
  const char* env = std::getenv("CORVANTIS_BENCH_GIT");
  return env ? env : fs::current_path().string();
}

void BM_GitLocalCold(benchmark::State& state) {
  ::setenv("CORVANTIS_GIT_CACHE_MS", "0", 1);
  for (auto _ : state) benchmark::DoNotOptimize(run(gitstate::local(git_folder())));
}
BENCHMARK(BM_GitLocalCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLocalWarm(benchmark::State& state) {
  ::setenv("CORVANTIS_GIT_CACHE_MS", "600000", 1);
  run(gitstate::local(git_folder()));
  for (auto _ : state) benchmark::DoNotOptimize(run(gitstate::local(git_folder())));
}
BENCHMARK(BM_GitLocalWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
