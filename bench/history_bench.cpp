// What parsing one transcript line of a pasted image costs (the parse a
// search makes of the line that holds its needle), for the long-line search
// benchmark (bench/search_long_lines.sh) to set beside a hit's time.
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "core/json_fast.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "overview/history.hpp"

using namespace corvantis;

namespace {

// The line a search's needle is found in: N MB of a pasted image, then the
// needle.
std::string long_line(std::size_t size) {
  std::string line = R"({"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:02Z","message":{"content":")";
  line.reserve(size + 200);
  static constexpr std::string_view unit = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/";
  for (std::size_t i = 0; line.size() < size; ++i) line += unit[i % unit.size()];
  line += R"( bigneedle"}})";
  return line;
}

// The line sizes the long-line search benchmark sets its hits beside.
void line_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("MB")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The parse as a search makes it in the server: its allocator settings, a
// parser of its own (the server drops large parsers after each such
// search), and the line read where it stands in the scan's buffer, its long
// strings left there.
void BM_ParseLongLine(benchmark::State& state) {
  runtime::tune_malloc();
  auto line = long_line(static_cast<std::size_t>(state.range(0)) << 20);
  const std::span<char> text(line.data(), line.size());
  for (auto _ : state) {
    json_fast::release();
    json_read::InPlace parsed(text, line.capacity(), history::kLongString);
    benchmark::DoNotOptimize(parsed);
    const auto& content = parsed.value()["message"]["content"];
    if (!content.is_string() || !parsed.text_of(content).ends_with("bigneedle")) {
      state.SkipWithError("the line did not parse");
      break;
    }
  }
}
BENCHMARK(BM_ParseLongLine)->Apply(line_sizes);

// The same line parsed into a value of its own, strings copied (as every
// line shorter than a MB is), for comparison.
void BM_ParseLongLineCopied(benchmark::State& state) {
  runtime::tune_malloc();
  const auto line = long_line(static_cast<std::size_t>(state.range(0)) << 20);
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
BENCHMARK(BM_ParseLongLineCopied)->Apply(line_sizes);

}  // namespace
