#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/files.hpp"

// What the machine and the agent's own files tell about processes and the
// agent command line: where `claude` is, its settings, its credentials, and
// memory and CPU use per process tree. Everything here may block.
namespace corvantis::proc {

// The module's process state: src/app builds it and binds it once.
struct State {
  // ~/.claude.json as last parsed, with the file's stamp then: the file is
  // large and several readers ask for it on every poll.
  struct Config {
    std::mutex m;
    std::optional<files::Stamp> seen;
    nlohmann::json parsed;
  } config;
  // The credentials text as last read: kept while the file is unchanged,
  // or, when it came from the keychain, for a short while.
  struct Credentials {
    std::mutex m;
    std::optional<files::Stamp> stamp;  // file source
    std::chrono::steady_clock::time_point fetched{};
    std::string text;
    bool valid = false;
  } creds;
  // The previous CPU sample of each process id, with its own time: callers
  // asking for different ids (two pages on different workspaces) do not
  // wipe each other's samples.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double cpu;
  };
  struct Samples {
    std::mutex m;
    std::map<std::int64_t, Sample> map;
  } samples;
};
void bind(State& state);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The words of text joined by single blanks (Unicode white space).
std::string squash(std::string_view text);
// The same written to `out`, which has room for text.size() bytes (the
// result is never longer); its length.
std::size_t squash_into(std::string_view text, char* out);

// When a running process started, in the forms an agent records it.
struct Start {
  std::string lstart;                  // `ps` lstart text in UTC, squashed ("Sat Dec 5 07:04:01 2026")
  std::optional<std::uint64_t> ticks;  // clock ticks after boot (Linux: field 22 of /proc/PID/stat)

  // Whether a recorded start (the registry's `procStart`) names this start:
  // a decimal tick count, or an lstart text compared with white space
  // squashed on both sides.
  bool matches(std::string_view recorded) const;
};

// True when process pid runs and started at `start`.
bool started_at(std::int64_t pid, const std::optional<std::string>& start);

// The start of each of the given processes that runs: read from /proc on
// Linux, from one `ps` child for the whole list elsewhere.
std::map<std::int64_t, Start> start_times(const std::vector<std::int64_t>& pids);

// The processes above pid, its parent first, up to (not including) the
// first process of the system; empty when pid does not run.
std::vector<std::int64_t> ancestors(std::int64_t pid);

// Field 22 (start time in clock ticks) of a /proc/PID/stat text.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat);

// A Unix time as `ps` writes lstart in UTC, squashed.
std::string lstart_text(std::int64_t unix_seconds);

// The system this build runs on: "macos" or "linux".
const char* system_name();

// ~/.local/bin/claude when something is there, else "claude" (found on PATH).
std::string claude_bin();

// ~/.claude.json as JSON; null when missing or unreadable.
nlohmann::json claude_config();

// The agent's credentials JSON text: ~/.claude/.credentials.json, else the
// login keychain through `security`; or the failure's text.
std::expected<std::string, std::string> credentials();

// The OAuth access token from the credentials, or the failure's text.
std::expected<std::string, std::string> oauth_token();

// The candidate `docker` programs, in the order to try them: the one on
// PATH, then (on macOS) the one inside the Docker app.
std::vector<std::string> docker_cmds();

// Seconds from a `ps` CPU-time text: [days-][[hours:]minutes:]seconds.
double cpu_secs(std::string_view text);

// (memory in MB, CPU percent since that id's previous sample) of each process
// with all its descendants; id 0 is the whole machine. From /proc on Linux,
// elsewhere from one `ps` listing.
std::map<std::int64_t, std::pair<double, double>> proc_usage(const std::vector<std::int64_t>& pids);

// The same from a given listing (the output of `ps -A -o pid=,ppid=,rss=,time=`).
std::map<std::int64_t, std::pair<double, double>> usage_of(std::string_view listing,
                                                           const std::vector<std::int64_t>& pids);

// (pid, ppid, resident KiB, CPU seconds) from the text of /proc/PID/stat,
// given the clock ticks per second and the page size in KiB.
std::optional<std::tuple<std::int64_t, std::int64_t, double, double>> parse_stat(std::string_view text, double tick,
                                                                                 double page_kib);

// Total memory in MB from /proc/meminfo; nothing where there is none.
std::optional<double> total_mem_mb();
std::optional<double> total_mem_mb_of(std::string_view meminfo);

// The value of `name` in the environment process pid started with; nothing
// when the process is gone, belongs to another user or has no such variable.
std::optional<std::string> environment_value(std::int64_t pid, std::string_view name);
// The same from a NUL-separated list of "NAME=value" words.
std::optional<std::string> environment_value_of(std::string_view block, std::string_view name);

}  // namespace corvantis::proc
