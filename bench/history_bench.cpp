// What parsing one transcript line of a pasted image costs (the parse a
// search makes of the line that holds its needle), for the long-line search
// benchmark (bench/search_long_lines.sh) to set beside a hit's time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_read.hpp"
#include "core/util.hpp"

using namespace corvantis;

namespace {

void BM_ParseLongLine(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string line = R"({"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:02Z","message":{"content":")";
  line.reserve(size + 200);
  for (std::size_t i = 0; line.size() < size; ++i) line += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/"[i % 48];
  line += R"( bigneedle"}})";
  for (auto _ : state) {
    const bool valid = util::valid_utf8(line);
    benchmark::DoNotOptimize(valid);
    auto parsed = json_read::parse_or_discard(line);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseLongLine)
    ->ArgName("MB")
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
