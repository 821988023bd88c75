/*
 * Finds a session's JSON-lines transcript by searching the project folders and condenses its end
 * into a small summary. Lookups go through two maps in the bound State, one holding paths and one
 * holding summaries with file stamps, each under its own mutex; reading and parsing run with
 * neither held. bind has to come before any lookup, because both maps are reached through
 * bound_state. The remaining functions need no state: they parse lines, shape turns, shorten
 * values and list sub-agents.
 */
#include "sessions/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/bound.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::transcript {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds the cost of a summary however long the transcript is; what lies further back is not seen
// by summarize, so a field can be null.
constexpr std::int64_t kTailWindow = 262144;
// In bytes, not characters; the truncation marker comes on top.
constexpr std::size_t kSlimLimit = 4000;

using util::member;

using util::is_text;

using Stamp = State::Stamp;
using Where = State::Where;

std::optional<Stamp> stamp_of(const fs::path& path) {
  const auto s = files::stamp(path);
  if (!s) return std::nullopt;
  return Stamp{s->size, s->sec, s->nsec};
}

bound::Bound<State> bound_state;

State::Tails& tails() {
  return bound_state->tails;
}

State::Found& where() {
  return bound_state->found;
}
// Far more sessions than anyone runs at once; past it the map starts over.
constexpr std::size_t kWhereLimit = 4096;

// The last `window` bytes of a file (all of it when shorter); nothing when
// it cannot be opened, measured, sought or read.
std::optional<std::string> read_end(const fs::path& path, std::int64_t window) {
  const auto file = files::open_read(path.c_str());
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st {};
  std::int64_t from = 0;
  // A file of 300000 bytes is read from offset 37856. That offset can fall inside a line, whose
  // remainder parse_into then drops if it is not valid JSON.
  if (::fstat(fd, &st) == 0 && st.st_size > window) from = st.st_size - window;
  if (::lseek(fd, from, SEEK_SET) < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  // Reads to the end of the file rather than to the measured size, so lines appended meanwhile are
  // included.
  for (;;) {
    auto got = ::read(fd, buf, sizeof buf);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(util::trim_space(text.substr(0, nl)));
}

// Describes one content item: a text item by its text, a tool call by its name and one telling
// input. Other kinds and blank texts give nothing, and summarize moves on to the item before.
std::optional<std::string> doing_of(const json& item) {
  const auto& type = member(item, "type");
  if (is_text(type, "text")) {
    const auto& t = member(item, "text");
    if (t.is_string()) {
      auto trimmed = util::trim_space(t.get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
  }
  if (is_text(type, "tool_use")) {
    const auto& name = member(item, "name");
    std::string out = util::text_of(name).value_or("tool");
    out += ' ';
    const auto& input = member(item, "input");
    // The order is a preference: a "Bash" call with both a command and the description "List
    // files" becomes "Bash List files". When none is a string, the blank after the name remains
    // and summarize trims it.
    for (const char* key : {"description", "command", "file_path", "pattern", "skill", "url"}) {
      const auto& v = member(input, key);
      if (v.is_string()) {
        out += v.get_ref<const std::string&>();
        break;
      }
    }
    return out;
  }
  return std::nullopt;
}

bool assistant_with_items(const json& line) {
  if (!is_text(member(line, "type"), "assistant")) return false;
  const auto& c = member(member(line, "message"), "content");
  return c.is_array() && !c.empty();
}

// Each field has its own backward search, so it comes from the latest line that offers it and
// stays null when none does.
json summarize(const std::vector<json>& lines) {
  json model, effort, doing, last_task, ask;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_text(member(*it, "type"), "api-request") && is_text(member(*it, "querySource"), "repl_main_thread")) {
      const auto& params = member(*it, "params");
      model = member(params, "model");
      effort = member(member(params, "output_config"), "effort");
      break;
    }
  }
  // The inner break leaves only the item loop; the condition on doing ends the outer one. A
  // message whose items all give nothing is passed over for an older one.
  for (auto it = lines.rbegin(); it != lines.rend() && doing.is_null(); ++it) {
    if (!assistant_with_items(*it)) continue;
    const auto& items = member(member(*it, "message"), "content");
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      if (auto d = doing_of(*item)) {
        doing = util::clip(first_line(util::trim_space(*d)), 140);
        break;
      }
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_text(member(*it, "type"), "user") || member(*it, "isMeta") == json(true)) continue;
    // A user line that carries only tool results has no text items, so it yields nothing here and
    // the search goes on to older lines.
    auto text = user_text(*it);
    if (!text) continue;
    auto line = first_line(util::trim_space(*text));
    if (line.empty() || line.front() == '<') continue;
    last_task = util::clip(line, 140);
    break;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!assistant_with_items(*it)) continue;
    const json* found = nullptr;
    for (const auto& item : member(member(*it, "message"), "content"))
      if (is_text(member(item, "type"), "tool_use") && is_text(member(item, "name"), "AskUserQuestion")) {
        found = &item;
        break;
      }
    if (!found) continue;
    const json& id = member(*found, "id");
    const json& questions = member(member(*found, "input"), "questions");
    bool answered = false;
    // base() of a reverse iterator points one past the line it stands on, so only lines after the
    // question are searched for its result.
    for (auto later = it.base(); later != lines.end() && !answered; ++later) {
      const auto& content = member(member(*later, "message"), "content");
      if (!content.is_array()) continue;
      for (const auto& item : content)
        if (is_text(member(item, "type"), "tool_result") && member(item, "tool_use_id") == id) {
          answered = true;
          break;
        }
    }
    if (!answered && questions.is_array()) ask = json{{"id", id}, {"questions", questions}};
    // Only the latest line that asks counts: once it is answered, ask stays null even if an older
    // question never was.
    break;
  }
  return json{{"model", model}, {"effort", effort}, {"doing", doing}, {"last_task", last_task}, {"ask", ask}};
}

using util::each_line;

// Each line is parsed by itself, so one that is half written or cut off costs only itself.
void parse_into(std::string_view text, std::vector<json>& out) {
  each_line(text, [&](std::string_view line) {
    auto j = json_read::parse_or_discard(line);
    if (!j.is_discarded()) out.push_back(std::move(j));
  });
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

// The lock is released during the folder walk, so two threads may search for the same id at once;
// the later insert simply replaces the earlier.
std::optional<fs::path> transcript_of(std::string_view id) {
  const auto projects = util::home() / ".claude/projects";
  auto& w = where();
  {
    std::lock_guard lock(w.m);
    if (auto it = w.map.find(id); it != w.map.end() && it->second.projects == projects) {
      // Still there: the answer stands. A transcript that went (or moved to
      // another folder) is looked for again below.
      struct stat st {};
      if (::stat(it->second.path.c_str(), &st) == 0) return it->second.path;
      w.map.erase(it);
    }
  }
  const auto name = std::string(id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto candidate = it->path() / name;
    std::error_code sec;
    // The separate error code keeps a failed check in one folder from ending the walk over the
    // others.
    if (fs::exists(candidate, sec)) {
      std::lock_guard lock(w.m);
      // Clearing loses no answers; each session is just searched for once more.
      if (w.map.size() >= kWhereLimit) w.map.clear();
      w.map.insert_or_assign(std::string(id), Where{projects, candidate});
      return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The stamp must be taken before the file is read. If the file grows in between, the summary is
// kept under the old stamp and the next call rebuilds it; a stamp taken afterwards would hide the
// new lines. Without a stamp the cache is neither read nor written.
json tail_at(std::string_view id, const fs::path& path, const std::optional<Stamp>& stamp) {
  auto& t = tails();
  if (stamp) {
    std::lock_guard lock(t.m);
    if (auto it = t.map.find(id); it != t.map.end() && it->second.first == *stamp) return it->second.second;
  }
  std::vector<json> lines;
  if (auto bytes = read_end(path, kTailWindow)) parse_into(proc::lossy_utf8(*bytes), lines);
  auto summary = summarize(lines);
  if (stamp) {
    std::lock_guard lock(t.m);
    t.map.insert_or_assign(std::string(id), std::pair{*stamp, summary});
  }
  return summary;
}

}  // namespace

json tail_info(std::string_view id, const fs::path& path) {
  return tail_at(id, path, stamp_of(path));
}

std::optional<std::pair<fs::path, json>> located_tail(std::string_view id) {
  const auto projects = util::home() / ".claude/projects";
  // Copied out so that the lock ends with the block below: transcript_of takes the same mutex,
  // which is not recursive. If the remembered file is gone, transcript_of drops the entry and
  // searches anew.
  std::optional<fs::path> known;
  {
    auto& w = where();
    std::lock_guard lock(w.m);
    if (auto it = w.map.find(id); it != w.map.end() && it->second.projects == projects) known = it->second.path;
  }
  // The summary's own look at the file tells whether it is still there.
  if (known)
    if (const auto stamp = stamp_of(*known)) return std::pair{*known, tail_at(id, *known, stamp)};
  auto path = transcript_of(id);
  if (!path) return std::nullopt;
  return std::pair{*path, tail_info(id, *path)};
}

// The two locks are taken one after the other and never together, so no lock order has to be kept.
// An empty set clears both maps.
void prune_tails(const std::set<std::string>& keep) {
  {
    auto& t = tails();
    std::lock_guard lock(t.m);
    std::erase_if(t.map, [&](const auto& kv) { return !keep.contains(kv.first); });
  }
  auto& w = where();
  std::lock_guard lock(w.m);
  std::erase_if(w.map, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::vector<json> parse_jsonl(std::string_view text) {
  std::vector<json> out;
  parse_into(text, out);
  return out;
}

std::vector<json> tail_jsonl(std::string_view text, bool cut) {
  if (cut) {
    auto nl = text.find('\n');
    // A cut text without a newline is a single fragment, so nothing of it is parsed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return parse_jsonl(text);
}

std::optional<std::string> user_text(const json& line) {
  const auto& content = member(member(line, "message"), "content");
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& item : content) {
    const auto& text = member(item, "text");
    if (!is_text(member(item, "type"), "text") || !text.is_string()) continue;
    // The blank depends on items seen, not on text gathered: the texts "" and "b" give " b".
    if (any) out += ' ';
    out += text.get_ref<const std::string&>();
    any = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool conversational(const json& line) {
  const auto& type = member(line, "type");
  if (!is_text(type, "user") && !is_text(type, "assistant")) return false;
  return member(line, "isMeta") != json(true) || is_text(member(member(line, "origin"), "kind"), "peer");
}

std::optional<json> as_turn(json line) {
  if (is_text(member(line, "type"), "attachment")) {
    const auto& att = member(line, "attachment");
    if (is_text(member(att, "type"), "queued_command")) {
      const auto& prompt = member(att, "prompt");
      // A queued command whose prompt is not plain text yields no turn.
      if (!prompt.is_string()) return std::nullopt;
      return json{{"type", "user"},
                  {"uuid", member(line, "uuid")},
                  {"timestamp", member(line, "timestamp")},
                  {"origin", member(att, "origin")},
                  {"queued", true},
                  {"message", {{"role", "user"}, {"content", prompt}}}};
    }
  }
  if (conversational(line)) return line;
  return std::nullopt;
}

void slim(json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (s.size() <= kSlimLimit) return;
    // Backs up over UTF-8 continuation bytes so that no character is split: if byte 4000 continues
    // a character begun at 3999, the cut is at 3999. The marker adds 16 bytes, so a cut text can
    // reach 4016 and a second pass would cut it again.
    std::size_t cut = kSlimLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    s.resize(cut);
    s += "\n\xE2\x80\xA6 [truncated]";
  } else if (value.is_array()) {
    for (auto& v : value) slim(v);
  } else if (value.is_object()) {
    value.erase("signature");
    for (auto& [k, v] : value.items()) slim(v);
  }
}

json subagents(const fs::path& path) {
  // For "p/abc.jsonl" the folder is "p/abc/subagents".
  auto folder = path;
  folder.replace_extension();
  folder /= "subagents";
  const auto now = std::chrono::system_clock::now();
  std::vector<json> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = proc::lossy_utf8(it->path().filename().string());
    static constexpr std::string_view meta_ext = ".meta.json";
    if (!name.ends_with(meta_ext)) continue;
    auto text = files::read_file(it->path());
    if (!text) continue;
    auto meta = json_read::parse_or_discard(*text);
    if (meta.is_discarded()) continue;
    std::string tname = name;
    // Gives the transcript beside the record: "agent-7.meta.json" becomes "agent-7.jsonl". The 6
    // is the length of ".jsonl", so the search resumes after the replacement.
    for (auto p = tname.find(meta_ext); p != std::string::npos; p = tname.find(meta_ext, p + 6))
      tname.replace(p, meta_ext.size(), ".jsonl");
    const auto mt = files::stamp(folder / tname);
    // Without a transcript there is no time to sort by, so the record is left out.
    if (!mt || mt->sec < 0) continue;
    const std::int64_t ms = mt->sec * 1000 + mt->nsec / 1000000;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(mt->sec) + std::chrono::nanoseconds(mt->nsec)));
    // "agent-7.meta.json" is reduced to "7".
    std::string id = name;
    while (id.starts_with("agent-")) id.erase(0, 6);
    while (id.ends_with(meta_ext)) id.resize(id.size() - meta_ext.size());
    // Active means written less than 90 seconds ago; a time ahead of the clock counts as active
    // too.
    found.push_back(json{{"id", id},
                         {"description", member(meta, "description")},
                         {"model", member(meta, "model")},
                         {"type", member(meta, "agentType")},
                         {"updated", ms},
                         {"active", modified > now || now - modified < std::chrono::seconds(90)}});
  }
  // Sorting has to precede the cut to 12, since the directory gives its entries in no set order.
  std::stable_sort(found.begin(), found.end(), [](const json& a, const json& b) {
    return a["updated"].get<std::int64_t>() > b["updated"].get<std::int64_t>();
  });
  if (found.size() > 12) found.resize(12);
  return json(found);
}

}  // namespace corvantis::transcript
