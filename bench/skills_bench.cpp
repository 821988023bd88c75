// The skills list on a generated HOME (under /tmp): 100 user skills, 5
// plugins of 30 skills, 50 synced ones and 300 usage counters. The scan is
// what the 60-second cache keeps out of most snapshots; the cached call is
// what a snapshot pays otherwise.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/process.hpp"
#include "sessions/skills.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces a file already there; the text is written out when
// the temporary stream closes at the semicolon.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The description is a YAML folded block, so a reader has to join its two indented lines. The
// filler gives each file a body of some 2 KB.
std::string skill(const std::string& name) {
  return "---\nname: " + name + "\ndescription: >\n  Does " + name + " things\n  across two lines\n---\n\n# " + name +
         "\n" + std::string(2000, 'x') + "\n";
}

void prepare() {
  // Runs once, for whichever benchmark comes first; the other reuses the same tree. Removing the
  // folder first keeps files of an earlier run out of the list.
  static bool done = [] {
    const fs::path home = "/tmp/corvantis-bench-skills";
    fs::remove_all(home);
    ::setenv("HOME", home.c_str(), 1);
    app::start_process();
    nlohmann::json usage = nlohmann::json::object();
    for (int i = 0; i < 100; ++i) {
      const auto n = "user-" + std::to_string(i);
      put(home / ".claude/skills" / n / "SKILL.md", skill(n));
      // The usage key equals the skill's name and folder. Counts and times differ for each skill,
      // so no two of these tie.
      usage[n] = {{"usageCount", i}, {"lastUsedAt", 1700000000000 + i}};
    }
    nlohmann::json plugins = nlohmann::json::object();
    for (int p = 0; p < 5; ++p) {
      const auto install = home / "installs" / std::to_string(p);
      // The extra braces make the value an array holding one object, not the object itself.
      plugins["plugin" + std::to_string(p) + "@market"] = {{{"installPath", install.string()}}};
      for (int i = 0; i < 30; ++i) {
        const auto n = "skill-" + std::to_string(i);
        put(install / "skills" / n / "SKILL.md", skill(n));
        // Skill names repeat in every plugin, so the key carries the plugin's name without
        // `@market`: `plugin2:skill-7`.
        usage["plugin" + std::to_string(p) + ":" + n] = {{"usageCount", 1}};
      }
    }
    put(home / ".claude/plugins/installed_plugins.json", nlohmann::json{{"plugins", plugins}}.dump());
    for (int i = 0; i < 50; ++i)
      put(home / ".claude/plugins/synced/kit~1/skills" / ("s" + std::to_string(i)) / "SKILL.md",
          skill("s" + std::to_string(i)));
    put(home / ".claude.json", nlohmann::json{{"skillUsage", usage}}.dump());
    return true;
  }();
  (void)done;
}

void BM_SkillsScan(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(skills::find_all_skills());
}
BENCHMARK(BM_SkillsScan)->Unit(benchmark::kMillisecond);

void BM_SkillsCached(benchmark::State& state) {
  prepare();
  const auto start = std::chrono::steady_clock::now();
  // The untimed first call fills the cache. Every later call passes the same `start`, so by that
  // argument the list never ages, however long the loop runs.
  skills::skills(start);
  for (auto _ : state) benchmark::DoNotOptimize(skills::skills(start));
}
BENCHMARK(BM_SkillsCached)->Unit(benchmark::kMillisecond);

}  // namespace
