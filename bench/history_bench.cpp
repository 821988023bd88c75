// What parsing one transcript line of a pasted image costs (the parse a
// search makes of the line that holds its needle), for the long-line search
// benchmark (bench/search_long_lines.sh) to set beside a hit's time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_fast.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

using namespace corvantis;

namespace {

void BM_ParseLongLine(benchmark::State& state) {
  // The parse as a search makes it in the server: its allocator settings
  // (the line's value in blocks mapped fresh each time), a parser of its
  // own (the server drops large parsers after each such search), and the
  // line read where it stands in the scan's buffer.
  runtime::tune_malloc();
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string line = R"({"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:02Z","message":{"content":")";
  line.reserve(size + 200);
  static constexpr std::string_view unit = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/";
  for (std::size_t i = 0; line.size() < size; ++i) line += unit[i % unit.size()];
  line += R"( bigneedle"}})";
  for (auto _ : state) {
    json_fast::release();
    auto parsed = json_read::parse_or_discard(line, line.capacity());
    benchmark::DoNotOptimize(parsed);
    if (!parsed["message"]["content"].is_string()) {
      state.SkipWithError("the line did not parse");
      break;
    }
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
