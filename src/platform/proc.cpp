#include "platform/proc.hpp"

#include <date/date.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace corvantis::proc {
namespace {

bound::Bound<State> bound_state;

namespace fs = std::filesystem;

using util::space_at;

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_num(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    auto j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

using util::each_line;

// Processes that can be alive: a `ps -p` list with anything else in it is
// refused by `ps` as a whole.
bool plausible_pid(std::int64_t pid) {
  return pid > 0 && pid <= 0x7fffffff;
}

#ifdef __linux__
// The boot time in Unix seconds, from the "btime" line of /proc/stat.
std::optional<std::int64_t> boot_seconds() {
  auto stat = files::read_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::optional<std::int64_t> out;
  each_line(*stat, [&](std::string_view line) {
    if (line.starts_with("btime ")) out = parse_int(util::trim_space(line.substr(6)));
  });
  return out;
}
#endif

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::string lossy_utf8(std::string_view bytes) {
  return utf8::lossy(bytes);
}

std::size_t squash_into(std::string_view text, char* out) {
  // Texts of many MB come here (a pasted file found by a search): ASCII is
  // told from space without decoding, and each word is copied whole.
  const auto space_len = [text](std::size_t at) -> std::size_t {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    return space_at(text, at);
  };
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    if (auto len = space_len(i)) {
      i += len;
      continue;
    }
    if (n > 0) out[n++] = ' ';  // a word went before, so a space did too
    const auto word = i;
    while (i < text.size() && space_len(i) == 0) ++i;
    std::memcpy(out + n, text.data() + word, i - word);
    n += i - word;
  }
  return n;
}

std::string squash(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(text.size(), [text](char* p, std::size_t) { return squash_into(text, p); });
  return out;
}

bool Start::matches(std::string_view recorded) const {
  const auto flat = squash(recorded);
  if (flat.empty()) return false;
  // The agent on Linux records the kernel's tick count; elsewhere the text
  // `ps` shows. A count is never confused with a date text.
  if (std::all_of(flat.begin(), flat.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(flat.data(), flat.data() + flat.size(), n);
    return ticks && ec == std::errc{} && p == flat.data() + flat.size() && n == *ticks;
  }
  return !lstart.empty() && flat == lstart;
}

bool started_at(std::int64_t pid, const std::optional<std::string>& start) {
  if (!start) return false;
  const auto seen = start_times({pid});
  const auto it = seen.find(pid);
  return it != seen.end() && it->second.matches(*start);
}

std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) {
  // The command name may hold blanks and parentheses: fields are counted
  // after its last ")", which is followed by field 3.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = fields(stat.substr(close + 1));
  constexpr std::size_t kStartField = 22 - 3;
  if (f.size() <= kStartField) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(f[kStartField].data(), f[kStartField].data() + f[kStartField].size(), n);
  if (ec != std::errc{} || p != f[kStartField].data() + f[kStartField].size()) return std::nullopt;
  return n;
}

std::vector<std::int64_t> ancestors(std::int64_t pid) {
  std::vector<std::int64_t> out;
  // A chain of processes is short; the bound only stops a listing that
  // changes under us from walking in a circle.
  for (int depth = 0; depth < 64 && plausible_pid(pid) && pid > 1; ++depth) {
#ifdef __linux__
    auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) break;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) break;
    const auto f = fields(std::string_view(*stat).substr(close + 1));
    const auto parent = f.size() > 1 ? parse_int(f[1]) : std::nullopt;
#else
    auto r = child::run({.argv = {"ps", "-p", std::to_string(pid), "-o", "ppid="}});
    const auto parent = r && r->ok() ? parse_int(util::trim(r->out)) : std::nullopt;
#endif
    if (!parent || *parent <= 1 || *parent == pid) break;
    out.push_back(*parent);
    pid = *parent;
  }
  return out;
}

std::string lstart_text(std::int64_t unix_seconds) {
  const auto t = date::sys_seconds(std::chrono::seconds(unix_seconds));
  return squash(date::format("%a %b %e %H:%M:%S %Y", t));
}

std::map<std::int64_t, Start> start_times(const std::vector<std::int64_t>& pids) {
  std::map<std::int64_t, Start> out;
#ifdef __linux__
  // Straight from /proc: a listing runs on every dashboard poll, and a child
  // process costs more than all these reads together.
  static const auto boot = boot_seconds();
  static const auto hz = ::sysconf(_SC_CLK_TCK);
  for (auto p : pids) {
    if (!plausible_pid(p)) continue;
    auto stat = files::read_file("/proc/" + std::to_string(p) + "/stat");
    if (!stat) continue;
    auto ticks = stat_start_ticks(*stat);
    if (!ticks) continue;
    Start s{.ticks = ticks};
    if (boot && hz > 0)
      s.lstart = lstart_text(*boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(hz)));
    out[p] = std::move(s);
  }
#else
  std::string list;
  for (auto p : pids) {
    if (!plausible_pid(p)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(p);
  }
  if (list.empty()) return out;
  // One `ps` for the whole list. The exit status only says whether every
  // pid was found; the rows say which.
  auto r = child::run({.argv = {"ps", "-p", list, "-o", "pid=,lstart="}, .env = {{"TZ", "UTC"}}});
  if (!r) return out;
  each_line(r->out, [&](std::string_view line) {
    auto flat = squash(line);
    auto sp = flat.find(' ');
    if (sp == std::string::npos) return;
    if (auto pid = parse_int(std::string_view(flat).substr(0, sp))) out[*pid] = Start{.lstart = flat.substr(sp + 1)};
  });
#endif
  return out;
}

const char* system_name() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

std::string claude_bin() {
  auto p = util::home() / ".local/bin/claude";
  std::error_code ec;
  if (fs::exists(p, ec)) return lossy_utf8(p.string());
  return "claude";
}

nlohmann::json claude_config() {
  // The file is large and several readers ask for it on every poll: it is
  // parsed again only when its size, time or inode changed.
  auto& c = bound_state->config;
  const auto path = util::home() / ".claude.json";
  const auto st = files::stamp(path);
  {
    std::lock_guard lock(c.m);
    if (st && st == c.seen) return c.parsed;
  }
  auto fresh = files::read_json<nlohmann::json>(path);
  std::lock_guard lock(c.m);
  c.seen = st;
  c.parsed = fresh;
  return fresh;
}

std::expected<std::string, std::string> credentials() {
  const auto h = util::env("HOME");
  const fs::path path = h ? fs::path(*h) / ".claude/.credentials.json" : fs::path(".claude/.credentials.json");
  auto file = files::read_file(path);
  if (file && util::valid_utf8(*file)) return *file;
  auto r = child::run(
      {.argv = {"security", "find-generic-password", "-s", "Claude Code-credentials", "-w"}, .input = std::string()});
#ifdef __APPLE__
  if (!r) return std::unexpected("no Claude credentials: " + r.error());
#else
  // Without a keychain the file is the only place: say what is wrong with it
  // and how it comes to be, not that a macOS program is missing.
  if (!r) {
    const auto why = file ? std::string("is not UTF-8 text")
                     : file.error() == std::errc::no_such_file_or_directory
                         ? std::string("does not exist")
                         : "cannot be read: " + file.error().message();
    return std::unexpected("no Claude credentials: " + path.string() + " " + why +
                           " (signing in with any `claude` command writes it)");
  }
#endif
  if (r->status != 0)
    return std::unexpected("no Claude credentials: neither " + path.string() +
                           " nor the login keychain item \"Claude Code-credentials\" (sign in with any `claude` "
                           "command, and allow Corvantis to read it)");
  return std::string(util::trim(lossy_utf8(r->out)));
}

namespace {

// The dashboard asks for the token on every poll. The credentials text is
// kept while the file is unchanged (same size and time), or, when it came
// from the keychain, for a short while, so a poll costs no `security` run.
State::Credentials& cred_cache() {
  return bound_state->creds;
}

// Size, time and inode: a credentials refresh replaces the file by a
// rename, so even a rewrite of the same size within one clock tick shows.
std::optional<files::Stamp> cred_stamp() {
  const auto h = util::env("HOME");
  return files::stamp(h ? fs::path(*h) / ".claude/.credentials.json" : fs::path(".claude/.credentials.json"));
}

std::expected<std::string, std::string> cached_credentials() {
  auto& c = cred_cache();
  const auto stamp = cred_stamp();
  const auto now = std::chrono::steady_clock::now();
  const auto keep = std::chrono::milliseconds(util::env_ms("CORVANTIS_KEYCHAIN_CACHE_MS", 300000));
  {
    std::lock_guard lock(c.m);
    if (c.valid && stamp == c.stamp && (stamp || now - c.fetched < keep)) return c.text;
  }
  auto text = credentials();
  if (text) {
    std::lock_guard lock(c.m);
    c.stamp = stamp;
    c.fetched = now;
    c.text = *text;
    c.valid = true;
  }
  return text;
}

void forget_credentials() {
  auto& c = cred_cache();
  std::lock_guard lock(c.m);
  c.valid = false;
}

}  // namespace

std::expected<std::string, std::string> oauth_token() {
  auto text = cached_credentials();
  if (!text) return std::unexpected(text.error());
  auto parsed = json_read::parse(*text, false);
  if (!parsed) return std::unexpected(parsed.error().message);
  const nlohmann::json& j = *parsed;
  nlohmann::json oauth = j.is_object() && j.contains("claudeAiOauth") ? j["claudeAiOauth"] : nlohmann::json();
  if (oauth.is_object()) {
    const auto exp = oauth.find("expiresAt");
    if (exp != oauth.end() && exp->is_number_integer() &&
        (exp->is_number_unsigned() ? exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)) {
      if (exp->get<std::int64_t>() < util::now_ms()) {
        // A refreshed token may already be waiting in the keychain.
        forget_credentials();
        return std::unexpected("Claude OAuth token expired; run any `claude` command to refresh it");
      }
    }
    const auto tok = oauth.find("accessToken");
    if (tok != oauth.end() && tok->is_string()) return tok->get<std::string>();
  }
  return std::unexpected("no accessToken in credentials");
}

std::vector<std::string> docker_cmds() {
#ifdef __APPLE__
  return {"docker", "/Applications/Docker.app/Contents/Resources/bin/docker"};
#else
  // The app bundle exists only on macOS; trying it here would replace
  // Docker's own error with "No such file or directory".
  return {"docker"};
#endif
}

double cpu_secs(std::string_view text) {
  double days = 0;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    days = parse_num(text.substr(0, dash)).value_or(0) * 86400;
    text = text.substr(dash + 1);
  }
  double v = 0;
  std::size_t i = 0;
  for (;;) {
    auto j = text.find(':', i);
    auto part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    v = v * 60 + parse_num(part).value_or(0);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return days + v;
}

namespace {

struct Row {
  std::int64_t pid, ppid;
  double rss_kib, cpu;
};

std::vector<Row> rows_of_listing(std::string_view listing) {
  std::vector<Row> rows;
  each_line(listing, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4) return;
    auto pid = parse_int(f[0]), ppid = parse_int(f[1]);
    auto rss = parse_num(f[2]);
    if (!pid || !ppid || !rss) return;
    rows.push_back({*pid, *ppid, *rss, cpu_secs(f[3])});
  });
  return rows;
}

std::map<std::int64_t, std::pair<double, double>> usage_of_rows(const std::vector<Row>& rows,
                                                                const std::vector<std::int64_t>& pids) {
  std::map<std::int64_t, std::vector<std::size_t>> children;
  std::map<std::int64_t, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    children[rows[i].ppid].push_back(i);
    index.try_emplace(rows[i].pid, i);
  }

  const auto now = std::chrono::steady_clock::now();
  auto& held = bound_state->samples;
  std::lock_guard lock(held.m);
  auto& samples = held.map;
  // Samples of ids nobody asked about for a long while go.
  std::erase_if(samples, [&](const auto& e) { return now - e.second.at > std::chrono::minutes(10); });
  std::map<std::int64_t, std::pair<double, double>> out;
  for (auto id : pids) {
    double mem = 0, cpu = 0;
    if (id == 0) {
      for (const auto& r : rows) mem += r.rss_kib, cpu += r.cpu;
    } else if (auto it = index.find(id); it != index.end()) {
      // A listing may hold a cycle (pid 0 is its own parent on some systems,
      // and pids are reused while the listing is read): every row counts once.
      std::vector<bool> seen(rows.size(), false);
      std::vector<std::size_t> stack{it->second};
      seen[stack.back()] = true;
      while (!stack.empty()) {
        auto i = stack.back();
        stack.pop_back();
        mem += rows[i].rss_kib;
        cpu += rows[i].cpu;
        if (auto c = children.find(rows[i].pid); c != children.end())
          for (auto k : c->second)
            if (!seen[k]) seen[k] = true, stack.push_back(k);
      }
    }
    double pct = 0;
    if (auto p = samples.find(id); p != samples.end()) {
      const double secs = std::chrono::duration<double>(now - p->second.at).count();
      pct = secs > 0 ? (cpu - p->second.cpu) / secs * 100 : 0;
      if (std::isnan(pct) || pct < 0) pct = 0;
    }
    samples[id] = {now, cpu};
    out[id] = {mem / 1024, pct};
  }
  return out;
}

#ifdef __linux__
// Every process from /proc/PID/stat: no child process per poll. Each poll
// reads every process on the machine, so a file costs one open, one read
// and one close, relative to the open folder, into one buffer.
std::vector<Row> proc_rows() {
  std::vector<Row> rows;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page_kib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
  DIR* dir = ::opendir("/proc");
  if (!dir) return rows;
  const int dfd = ::dirfd(dir);
  // A stat line is a few hundred bytes; a longer one (a command name cannot
  // make it so) would be cut and then fail to parse.
  char buf[4096];
  char name[64];
  while (const auto* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (std::snprintf(name, sizeof name, "%s/stat", e->d_name) >= static_cast<int>(sizeof name)) continue;
    const int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    if (auto r = parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), tick, page_kib))
      rows.push_back({std::get<0>(*r), std::get<1>(*r), std::get<2>(*r), std::get<3>(*r)});
  }
  ::closedir(dir);
  return rows;
}
#endif

}  // namespace

std::optional<std::tuple<std::int64_t, std::int64_t, double, double>> parse_stat(std::string_view text, double tick,
                                                                                 double page_kib) {
  // The command name sits in parentheses and may hold anything, ")" too.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto pid = parse_int(util::trim(text.substr(0, open)));
  auto f = fields(text.substr(close + 1));
  // After the name: state(3) ppid(4) … utime(14) stime(15) … rss(24).
  if (!pid || f.size() < 22 || tick <= 0) return std::nullopt;
  auto ppid = parse_int(f[1]);
  auto utime = parse_num(f[11]), stime = parse_num(f[12]), rss = parse_num(f[21]);
  if (!ppid || !utime || !stime || !rss) return std::nullopt;
  return std::tuple{*pid, *ppid, *rss * page_kib, (*utime + *stime) / tick};
}

std::map<std::int64_t, std::pair<double, double>> usage_of(std::string_view listing,
                                                           const std::vector<std::int64_t>& pids) {
  return usage_of_rows(rows_of_listing(listing), pids);
}

std::map<std::int64_t, std::pair<double, double>> proc_usage(const std::vector<std::int64_t>& pids) {
#ifdef __linux__
  return usage_of_rows(proc_rows(), pids);
#else
  auto r = child::run({.argv = {"ps", "-A", "-o", "pid=,ppid=,rss=,time="}});
  return usage_of(r ? std::string_view(r->out) : std::string_view(), pids);
#endif
}

std::optional<double> total_mem_mb_of(std::string_view meminfo) {
  std::optional<double> out;
  bool found = false;
  each_line(meminfo, [&](std::string_view line) {
    if (found || line.rfind("MemTotal:", 0) != 0) return;
    found = true;
    auto f = fields(line.substr(9));
    if (!f.empty())
      if (auto kib = parse_num(f[0])) out = *kib / 1024;
  });
  return out;
}

std::optional<double> total_mem_mb() {
  auto text = files::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return total_mem_mb_of(*text);
}

std::optional<std::string> environment_value_of(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find('\0');
    const auto word = block.substr(0, end);
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=')
      return std::string(word.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> environment_value(std::int64_t pid, std::string_view name) {
#ifdef __APPLE__
  // The kernel's copy of the process's arguments: its argument count, the
  // program's path, padding, the arguments, then the environment.
  int argmax = 0;
  std::size_t size = sizeof argmax;
  int argmax_mib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return std::nullopt;
  std::string buf(static_cast<std::size_t>(argmax), '\0');
  size = buf.size();
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  buf.resize(size);
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  auto at = buf.find('\0', sizeof argc);
  at = buf.find_first_not_of('\0', at);
  for (int i = 0; i < argc && at != std::string::npos; ++i) {
    at = buf.find('\0', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view env(buf);
  env.remove_prefix(at);
  // The environment ends at the first empty word.
  if (auto end = env.find(std::string_view("\0\0", 2)); end != std::string_view::npos) env = env.substr(0, end + 1);
  return environment_value_of(env, name);
#else
  auto text = files::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  if (!text) return std::nullopt;
  return environment_value_of(*text, name);
#endif
}

}  // namespace corvantis::proc
