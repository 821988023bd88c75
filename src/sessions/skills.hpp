#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The agent's skills: every "SKILL.md" under the operator's skills folder and
// the plugin folders, with the name and description of its front matter and
// the agent's usage counters. The folder scan is kept for 60 seconds; the
// counters are read fresh every time.
namespace corvantis::skills {

// The leading "---" block of a Markdown file: its `name:` (none when the
// block has no such line) and its `description:` (empty when none).
struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
};
FrontMatter frontmatter(std::string_view text);

// The value of `key:` in a front-matter block's lines (a quoted value loses
// its double quotes; a folded or literal value joins its indented lines).
std::optional<std::string> frontmatter_value(const std::vector<std::string_view>& block, std::string_view key);

// One skill as the scan found it.
struct Entry {
  std::string name;
  std::string source;
  std::string description;
};

// The last scan and when it was made, the module's process state: src/app
// builds it and binds it once.
struct State {
  std::mutex mu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<Entry>>> scan;
};
void bind(State& state);

// Appends the path of every "SKILL.md" under folder, descending at most
// depth folders (links followed).
void find_skills(const std::filesystem::path& folder, std::uint8_t depth, std::vector<std::filesystem::path>& found);

// The scan of the user, plugin and synced skill folders, in that order;
// a skill seen twice under one source is kept once.
std::vector<Entry> find_all_skills();

// The skill records {description, last, name, source, uses}: the user's
// skills first, then plugin skills by plugin key, then synced skills.
// Blocking; run it on the blocking pool.
nlohmann::json skills();
// The same as if called at `now` (the cache's clock).
nlohmann::json skills(std::chrono::steady_clock::time_point now);

}  // namespace corvantis::skills
