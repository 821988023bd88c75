#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/described.hpp"

// Where the weekly plan limit is heading: a ledger of the tokens the local
// agent sessions spend, hour by hour, read incrementally from their
// transcripts, and the burn rate and time-to-limit derived from it.
namespace corvantis::folder_watch {
class Watch;
}  // namespace corvantis::folder_watch

namespace corvantis::forecast {

inline constexpr std::int64_t kHour = 3'600'000;
inline constexpr std::int64_t kRetention = 691'200'000;  // 8 days: buckets, keys and file age
inline constexpr std::int64_t kRateSpan = 82'800'000;    // 23 hours back from the current hour
inline constexpr std::int64_t kWeek = 604'800'000;
inline constexpr std::int64_t kChartSpan = 601'200'000;  // 167 hours back from the current hour
inline constexpr std::int64_t kBarWidth = 14'400'000;
inline constexpr int kBars = 42;

struct Forecast {
  double rate_per_hour = 0;
  double window_tokens = 0;
  std::optional<double> pct_per_hour;
  std::optional<std::int64_t> eta_ms;
  bool hits_before_reset = false;
  std::vector<double> bars = std::vector<double>(kBars, 0.0);
};
BOOST_DESCRIBE_STRUCT(Forecast, (), (rate_per_hour, window_tokens, pct_per_hour, eta_ms, hits_before_reset, bars))
// Declared key order, absent members as null.
using described::to_json;

// Appends every regular file named *.jsonl under dir, in subfolders too, in
// the order the file system lists them; links are not followed.
void jsonl_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The largest multiple of an hour not above t.
std::int64_t floor_hour(std::int64_t t);

// The cores a CPU quota allows (a cgroup's cpu.max, or the older
// cfs_quota_us over cfs_period_us), rounded up; none without a quota.
// `self` is the text of /proc/self/cgroup, `mount` the cgroup file system.
std::optional<unsigned> quota_cores(std::string_view self, const std::filesystem::path& mount);

// Workers the scan starts by default: the cores this process may run on,
// under its affinity mask and its CPU quota.
unsigned usable_cores();

class Ledger {
 public:
  Ledger();
  ~Ledger();
  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;

  // Brings the ledger up to date with the transcripts under root: reads what
  // was appended since the last scan, files touched in the last 8 days only.
  // Where the system can report changes to the folders (inotify), a scan
  // after the first reads only the files it was told of, and one with no
  // news returns at once; each new hour, an overflow of the reports or a
  // folder coming or going brings a full walk with a look at every file.
  // Files are read by `threads` workers (0: usable_cores()), big ones in
  // pieces of about `piece` bytes at once, and merged in file order, so a
  // message seen in two files counts under the first.
  void scan(const std::filesystem::path& root, std::int64_t now, unsigned threads = 0,
            std::uint64_t piece = 32ull << 20);

  Forecast forecast(std::int64_t now, std::int64_t reset, double percent) const;

  // Whether scans may rely on change reports (on by default); off, every
  // scan walks the folders and looks at every file.
  void watch_changes(bool on);

  // What the ledger holds, for checks and measurements.
  double total() const;
  std::size_t keys() const;
  std::size_t files() const { return offsets_.size(); }

  static constexpr std::size_t kShards = 16;

  // A file's read offset, and the scan that last found the file.
  struct Offset {
    std::uint64_t offset = 0;
    std::uint64_t generation = 0;
    std::size_t place = 0;  // in the last full listing
  };

 private:
  std::map<std::int64_t, double> buckets_;
  std::unordered_map<std::string, Offset> offsets_;
  std::uint64_t generation_ = 0;
  // The files of the last scan in listing order, with their offsets (null
  // for none); pointers into offsets_ stay valid until their entry goes.
  std::vector<std::string> last_paths_;
  std::vector<Offset*> last_slots_;
  // Message keys and the hour each was counted under, split by hash.
  struct Seen;
  std::unique_ptr<Seen> seen_;
  std::optional<std::int64_t> cutoff_;
  // The change reports on the folders under root; null where there are
  // none, and every scan walks the folders.
  std::unique_ptr<folder_watch::Watch> watch_;
  bool watching_ = true;
  std::string watched_root_;
  std::optional<std::int64_t> watch_refused_;  // the cutoff of a failed try: retried next hour

  void forget(const std::string& path);
};

}  // namespace corvantis::forecast
