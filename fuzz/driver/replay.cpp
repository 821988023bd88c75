// Runs one fuzz target without libFuzzer, built by the same compiler and
// sanitizers as the test suite: every input of the given folders once, then
// random mutations of them until -max_total_time seconds have passed. It
// keeps the test suite's fuzz step cheap (no second build of the whole core
// with another compiler); the coverage-guided runs are `make fuzz`.
//   replay_<target> [-max_total_time=S] [-seed=N] [-findings=DIR] folder...
// An input that crashes, trips a sanitizer or runs past 10 s is written to
// DIR/<target>-finding before the process ends.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// What the signal handlers write out: the input being run and where it goes.
std::string current;
char finding_path[4096] = "";

void keep_current() {
  if (!finding_path[0]) return;
  int fd = ::open(finding_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < current.size()) {
    auto n = ::write(fd, current.data() + off, current.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char msg[] = "replay: the input is kept in the findings folder\n";
  (void)!::write(2, msg, sizeof msg - 1);
}

void on_signal(int sig) {
  keep_current();
  if (sig == SIGALRM) {
    static const char msg[] = "replay: one input ran past its time limit (a hang)\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& input) {
  current = input;
  ::alarm(10);
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  ::alarm(0);
}

// A few edits of the kinds that find parser faults: bit flips, bytes that
// mean something to our readers, cuts, repeats and splices of two inputs.
std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  static const char* const marks[] = {"\\",      "{",    "}",  "[",  "]",    "\"",   ":",  ",",
                                      "%",       "\r\n", "\n", "\0", "\xff", "\xc3", "-1", "99999999999999999999",
                                      "\\u0000", "null"};
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto edits = 1 + pick(4);
  for (std::size_t e = 0; e < edits; ++e) {
    switch (pick(7)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2: {
        const std::string m = marks[pick(std::size(marks))];
        s.insert(pick(s.size() + 1), m.empty() ? std::string(1, '\0') : m);
        break;
      }
      case 3:
        if (!s.empty()) {
          const auto at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 4:
        if (!s.empty()) {
          const auto at = pick(s.size());
          const auto len = 1 + pick(std::min<std::size_t>(64, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5: {
        const auto& other = pool[pick(pool.size())];
        if (!other.empty()) s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size()));
        break;
      }
      default:
        s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(pick(256))));
    }
  }
  if (s.size() > 64 * 1024) s.resize(64 * 1024);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  std::uint64_t seed = std::random_device{}();
  fs::path findings = "findings";
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("-max_total_time=")) {
      seconds = std::atof(a.c_str() + 16);
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.starts_with("-findings=")) {
      findings = a.substr(10);
    } else {
      folders.emplace_back(a);
    }
  }
  const auto name = fs::path(argv[0]).filename().string();
  std::error_code ec;
  fs::create_directories(findings, ec);
  std::snprintf(finding_path, sizeof finding_path, "%s", (findings / (name + "-finding")).c_str());
  __sanitizer_set_death_callback(keep_current);
  for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGALRM}) std::signal(sig, on_signal);

  std::vector<std::string> pool;
  for (const auto& folder : folders) {
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (pool.empty()) pool.emplace_back();
  for (const auto& input : pool) run(input);

  std::mt19937_64 rng(seed);
  std::size_t mutated = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto& base = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    run(mutate(base, pool, rng));
    ++mutated;
  }
  std::printf("%s: %zu seed inputs, %zu mutated inputs (seed %llu), no finding\n", name.c_str(), pool.size(), mutated,
              static_cast<unsigned long long>(seed));
  return 0;
}
