/*
 * Stands in for real programs by linking each wanted name to one shared fake executable and
 * talking to it through files in a state folder. The set_ methods write the answers there before a
 * call, and calls() reads back what finished calls recorded. The process under test must be given
 * env(), which puts the links ahead of the real programs.
 */
#include "support/fakes.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/paths.hpp"

namespace corvantis::testing_support {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace

FakeBin::FakeBin(const std::vector<std::string>& names) {
  bin_ = tmp_.path() / "bin";
  dir_ = tmp_.path() / "state";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(dir_);
  for (const auto& n : names)
    std::filesystem::create_symlink(std::filesystem::path(CORVANTIS_FAKES) / "fake", bin_ / n);
}

std::map<std::string, std::string> FakeBin::env() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"CORVANTIS_FAKE_DIR", dir_.string()}};
}

void FakeBin::set_output(const std::string& name, const std::string& out, int status, const std::string& err) {
  spit(dir_ / (name + ".out"), out);
  spit(dir_ / (name + ".err"), err);
  spit(dir_ / (name + ".rc"), std::to_string(status));
}

void FakeBin::set_script(const std::string& name, const std::string& script) {
  spit(dir_ / (name + ".sh"), script);
}

std::vector<FakeBin::Call> FakeBin::calls(const std::string& name) const {
  std::vector<std::pair<int, Call>> found;
  auto calls_dir = dir_ / "calls";
  // No call has been recorded yet.
  if (!std::filesystem::exists(calls_dir)) return {};
  for (const auto& e : std::filesystem::directory_iterator(calls_dir)) {
    auto fn = e.path().filename().string();
    if (fn.rfind(name + ".", 0) != 0) continue;
    auto num = fn.substr(name.size() + 1);
    // For "git", the entry "git.12" leaves "12" and counts, while "git.x.3" leaves "x.3" and is
    // skipped.
    if (num.empty() || !std::all_of(num.begin(), num.end(), ::isdigit)) continue;
    // Without the marker the call may still be writing its record.
    if (!std::filesystem::exists(e.path() / "done")) continue;
    Call c;
    auto raw = slurp(e.path() / "argv");
    std::size_t i = 0;
    while (i < raw.size()) {
      // Every argument must end in NUL, the last too: "a\0\0" gives "a" and an empty argument.
      auto j = raw.find('\0', i);
      c.argv.push_back(raw.substr(i, j - i));
      i = j + 1;
    }
    c.stdin_text = slurp(e.path() / "stdin");
    found.emplace_back(std::stoi(num), std::move(c));
  }
  // Directory order is arbitrary; comparing numbers puts call 10 after call 9.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Call> out;
  for (auto& [n, c] : found) out.push_back(std::move(c));
  return out;
}

}  // namespace corvantis::testing_support
