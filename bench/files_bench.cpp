// What a durable write costs: files::write_local (file and folder flushed
// before it returns) against the same temporary-and-rename without flushing,
// for a page-state sized file and a larger board.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.hpp"

using namespace corvantis;

namespace {

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("corvantis-files-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_WriteLocalDurable(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto path = bench_dir() / "ui.json";
  for (auto _ : state)
    if (!files::write_local(path, bytes)) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteLocalDurable)->Arg(4 * 1024)->Arg(256 * 1024)->UseRealTime();

// The write as it was before: the same steps without either flush.
void BM_WriteUnflushed(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto path = bench_dir() / "plain.json";
  const auto tmp = bench_dir() / ".plain.000000000000.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    std::rename(tmp.c_str(), path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteUnflushed)->Arg(4 * 1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace
