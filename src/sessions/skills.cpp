/*
 * Lists the agent's skills as JSON records. skills() takes the entries from the scan kept in the
 * bound State, or has find_all_skills make a new one; that gathers SKILL.md paths root by root and
 * passes each through describe, which reads the front matter and drops what it can't name or has
 * met before. The usage counters are then joined on by key, outside the State's lock. bind must
 * have run before the first skills() call, as the cache is reached through it.
 */
#include "sessions/skills.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Lines at "\n" with a "\r" before it removed; a final line feed leaves no
// empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  util::each_line(text, [&](std::string_view line) { out.push_back(line); });
  if (text.ends_with('\n') && !out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct Candidate {
  fs::path path;
  std::optional<std::string> source;
};

std::string file_name(const fs::path& p) {
  return proc::lossy_utf8(p.filename().string());
}

// None for a file that can't be read, isn't valid UTF-8 or has no usable name or source. `seen`
// carries over from call to call and the first of two equals wins, so the order of the candidates
// matters.
std::optional<Entry> describe(const Candidate& c, std::set<std::string>& seen) {
  auto text = files::read_file(c.path);
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  auto fm = frontmatter(*text);
  const auto folder = c.path.parent_path();
  std::string name;
  if (fm.name) {
    name = *fm.name;
  } else {
    if (folder.filename().empty()) return std::nullopt;
    name = file_name(folder);
  }
  std::string source;
  if (c.source) {
    source = *c.source;
  } else {
    // A synced skill lives at <plugin>/skills/<skill>/SKILL.md; the plugin
    // folder's name up to its first "~" names the plugin.
    const auto plugin = folder.parent_path().parent_path();
    if (plugin.filename().empty()) return std::nullopt;
    source = file_name(plugin);
    if (auto tilde = source.find('~'); tilde != std::string::npos) source.resize(tilde);
  }
  if (!seen.insert(source + ":" + name).second) return std::nullopt;
  return Entry{std::move(name), std::move(source), std::move(fm.description)};
}

// A missing, fractional or text counter counts as 0, as does one too large for the signed result.
std::int64_t usage_count(const json& usage) {
  const auto& n = util::member(usage, "usageCount");
  if (n.is_number_unsigned())
    return n.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : n.get<std::int64_t>();
  if (n.is_number_integer()) return n.get<std::int64_t>();
  return 0;
}

bound::Bound<State> bound_state;

State& cache() {
  return *bound_state;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::optional<std::string> frontmatter_value(const std::vector<std::string_view>& block, std::string_view key) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto line = block[i];
    // The colon must follow the key directly, so "name" matches neither "names: x" nor an indented
    // "  name: x".
    if (!(line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')) continue;
    auto rest = util::trim_space(line.substr(key.size() + 1));
    if (!rest.empty() && !rest.starts_with('>') && !rest.starts_with('|')) {
      while (rest.starts_with('"')) rest.remove_prefix(1);
      while (rest.ends_with('"')) rest.remove_suffix(1);
      return std::string(rest);
    }
    std::string value;
    // Reached for an empty value or a ">" or "|" marker, whose own line adds nothing.
    // "description: >" over "  Reads logs" and "  and sums them" gives "Reads logs and sums them";
    // an empty or unindented line ends the value.
    for (std::size_t k = i + 1; k < block.size() && !block[k].empty() && block[k].front() == ' '; ++k) {
      if (!value.empty()) value += ' ';
      value += util::trim_space(block[k]);
    }
    return value;
  }
  return std::nullopt;
}

FrontMatter frontmatter(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty() || util::trim_space(lines[0]) != "---") return {};
  std::vector<std::string_view> block;
  // A block with no closing "---" runs to the end of the text.
  for (std::size_t i = 1; i < lines.size() && util::trim_space(lines[i]) != "---"; ++i) block.push_back(lines[i]);
  return {frontmatter_value(block, "name"), frontmatter_value(block, "description").value_or("")};
}

// The depth counts the folder levels still allowed below this one: from a root at 4,
// a/b/c/d/SKILL.md is found and a/b/c/d/e/SKILL.md isn't. This also ends the walk when links form
// a loop. A folder that can't be opened adds nothing.
void find_skills(const fs::path& folder, std::uint8_t depth, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (path.filename() == "SKILL.md") {
      found.push_back(path);
      continue;
    }
    std::error_code dir_ec;
    if (depth > 0 && fs::is_directory(path, dir_ec)) find_skills(path, static_cast<std::uint8_t>(depth - 1), found);
  }
}

std::vector<Entry> find_all_skills() {
  const auto claude = util::home() / ".claude";
  std::vector<Candidate> candidates;
  auto add = [&](const fs::path& root, std::uint8_t depth, const std::optional<std::string>& source) {
    std::vector<fs::path> found;
    find_skills(root, depth, found);
    for (auto& p : found) candidates.push_back({std::move(p), source});
  };
  add(claude / "skills", 4, "user");
  const auto installed = files::read_json<json>(claude / "plugins/installed_plugins.json");
  if (const auto& plugins = util::member(installed, "plugins"); plugins.is_object()) {
    // nlohmann::json keeps object members in ascending key order.
    for (const auto& [key, installs] : plugins.items()) {
      if (!installs.is_array()) continue;
      // "notes@main" is listed under "notes"; a key without "@" is used whole.
      const auto name = key.substr(0, key.find('@'));
      for (const auto& install : installs)
        if (const auto& at = util::member(install, "installPath"); at.is_string())
          add(fs::path(at.get<std::string>()), 4, name);
    }
  }
  add(claude / "plugins/synced", 5, std::nullopt);

  std::set<std::string> seen;
  std::vector<Entry> out;
  for (const auto& c : candidates)
    if (auto e = describe(c, seen)) out.push_back(std::move(*e));
  return out;
}

json skills(Clock::time_point now) {
  std::vector<Entry> list;
  {
    auto& c = cache();
    // Held through the scan, so callers arriving meanwhile wait for its result instead of scanning
    // as well.
    std::lock_guard lock(c.mu);
    // With a scan made at second 100, second 159 still uses it and second 160 scans again. A `now`
    // before the scan would give a negative age that passes as fresh, hence the first comparison.
    if (c.scan && now >= c.scan->first && now - c.scan->first < std::chrono::seconds(60)) {
      list = c.scan->second;
    } else {
      c.scan.emplace(now, find_all_skills());
      list = c.scan->second;
    }
  }
  const json usage = util::member(proc::claude_config(), "skillUsage");
  json out = json::array();
  for (auto& e : list) {
    // The counters are looked up by bare name for the user's skills and by "source:name" for the
    // others.
    const auto key = e.source == "user" ? e.name : e.source + ":" + e.name;
    const json none;
    const auto& used = usage.is_object() && usage.contains(key) ? usage[key] : none;
    const auto& last = util::member(used, "lastUsedAt");
    out.push_back({{"name", std::move(e.name)},
                   {"source", std::move(e.source)},
                   {"description", std::move(e.description)},
                   {"uses", usage_count(used)},
                   {"last", last}});
  }
  return out;
}

json skills() {
  return skills(Clock::now());
}

}  // namespace corvantis::skills
