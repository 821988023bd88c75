#include "services/forecast.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/fd.hpp"
#include "core/os.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "platform/folder_watch.hpp"

namespace corvantis::forecast {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 65'536;
constexpr std::string_view kUsageKey = "\"usage\"";

// One counted message found by a worker, before the merge decides whether
// its key was seen already.
struct Hit {
  std::size_t key_at, key_len;  // in the file's key arena
  std::size_t hash;             // of the key; also picks the part of the seen keys that holds it
  std::int64_t hour;
  double tokens;
};

// A stretch of one file that one worker reads; big files are read in
// several pieces at once.
struct Piece {
  std::uint64_t from = 0, to = 0;
  bool first = true, last = true;
  bool began = false;     // found the start of a line of its own
  bool full = false;      // read up to `to`
  std::uint64_t end = 0;  // after the last line consumed
  std::string keys;       // the arena the hits point into
  std::vector<Hit> hits;  // grouped by part of the seen keys once read, in line order within each
  std::array<std::uint32_t, Ledger::kShards + 1> parts{};  // where each part's hits begin
};

// Groups a piece's hits by the part of the seen keys that takes them,
// keeping their order within each, so that the merge of one part goes
// through its own hits only.
void group_by_part(Piece& p, std::vector<Hit>& scratch) {
  std::array<std::uint32_t, Ledger::kShards + 1> at{};
  for (const auto& h : p.hits) ++at[h.hash % Ledger::kShards + 1];
  for (std::size_t j = 0; j < Ledger::kShards; ++j) at[j + 1] += at[j];
  p.parts = at;
  scratch.resize(p.hits.size());
  for (const auto& h : p.hits) scratch[at[h.hash % Ledger::kShards]++] = h;
  p.hits.swap(scratch);
}

// What the workers learnt about one file.
struct FileScan {
  enum class Outcome { keep, forget, read } outcome = Outcome::keep;
  Ledger::Offset* known = nullptr;  // the stored offset, if any
  std::uint64_t offset = 0;
  std::vector<Piece> pieces;
};

double term(simdjson::dom::element usage, const char* key, bool& bad) {
  auto v = usage[key];
  if (v.error() == simdjson::NO_SUCH_FIELD) return 0;
  if (v.error()) {
    bad = true;
    return 0;
  }
  if (v.is_null()) return 0;
  double d = 0;
  if (v.get_double().get(d)) {
    bad = true;
    return 0;
  }
  return d > 0 ? d : 0;
}

// A member that must be a string when it is there (null counts as absent).
bool text_member(simdjson::dom::element obj, const char* key, std::string_view& out, bool& bad) {
  auto v = obj[key];
  if (v.error() || v.is_null()) return false;
  if (v.get_string().get(out)) {
    bad = true;
    return false;
  }
  return true;
}

// What each worker keeps between files: the parser and the read buffer.
struct Worker {
  simdjson::dom::parser parser;
  std::vector<char> buf;
  std::vector<Hit> scratch;
};

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define CORVANTIS_USAGE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANTIS_USAGE_CLONES
#endif

// The first place of "usage" (with its quotes) in [p, end), or null. Blocks
// of 32 places are tested at once for its "u", "e" and closing quote, which
// seldom stand in that pattern elsewhere; only such blocks are compared
// (AVX2 where the processor has it, two 16-byte halves otherwise).
CORVANTIS_USAGE_CLONES
const char* find_usage(const char* p, const char* end) {
  using V = unsigned char __attribute__((vector_size(32)));
  constexpr std::ptrdiff_t kNeedle = 7;
  const V u = V{} | 'u', e = V{} | 'e', q = V{} | '"';
  for (; end - p >= 32 + kNeedle; p += 32) {
    V at1, at5, at6;
    std::memcpy(&at1, p + 1, sizeof at1);
    std::memcpy(&at5, p + 5, sizeof at5);
    std::memcpy(&at6, p + 6, sizeof at6);
    const auto m = (at1 == u) & (at5 == e) & (at6 == q);
    std::uint64_t words[4];
    std::memcpy(words, &m, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
    for (int k = 0; k < 32; ++k)
      if (std::memcmp(p + k, kUsageKey.data(), kNeedle) == 0) return p + k;
  }
  return static_cast<const char*>(::memmem(p, static_cast<std::size_t>(end - p), kUsageKey.data(), kNeedle));
}

// One line that mentions "usage": the message key, hour and weighted tokens
// of an assistant line, or nothing. The parser reads a little past the end
// of the line (the buffer keeps room for that) and refuses text that is not
// UTF-8.
void count_line(simdjson::dom::parser& parser, std::string_view line, std::int64_t cutoff, Piece& out) {
  simdjson::dom::element doc;
  if (parser.parse(line.data(), line.size(), false).get(doc) || !doc.is_object()) return;
  bool bad = false;
  std::string_view type, timestamp, id, request;
  const bool has_type = text_member(doc, "type", type, bad);
  const bool has_time = text_member(doc, "timestamp", timestamp, bad);
  const bool has_request = text_member(doc, "requestId", request, bad);
  auto message = doc["message"];
  bool has_usage = false, has_id = false;
  double tokens = 0;
  if (!message.error() && !message.is_null()) {
    if (!message.is_object()) return;
    has_id = text_member(message.value_unsafe(), "id", id, bad);
    auto usage = message["usage"];
    if (!usage.error() && !usage.is_null()) {
      if (!usage.is_object()) return;
      has_usage = true;
      tokens = term(usage.value_unsafe(), "input_tokens", bad) + term(usage.value_unsafe(), "output_tokens", bad) +
               term(usage.value_unsafe(), "cache_creation_input_tokens", bad) +
               0.1 * term(usage.value_unsafe(), "cache_read_input_tokens", bad);
    }
  }
  if (bad || !has_type || type != "assistant" || !has_usage || !has_time) return;
  const auto at = util::rfc3339_ms(timestamp);
  if (!at) return;
  const auto hour = floor_hour(*at);
  if (hour < cutoff) return;
  const auto key = has_id ? id : has_request ? request : std::string_view();
  if (!has_id && !has_request) return;
  // Lines of one message follow each other; the merge keeps the first anyway.
  if (!out.hits.empty()) {
    const auto& last = out.hits.back();
    if (std::string_view(out.keys).substr(last.key_at, last.key_len) == key) return;
  }
  out.hits.push_back({out.keys.size(), key.size(), std::hash<std::string_view>{}(key), hour, tokens});
  out.keys.append(key);
}

// Reads the complete lines of one piece of a file and counts them. A piece
// that is not the first of its file begins at the first line that starts at
// or after `from`; one that is not the last ends before the first line that
// starts at or after `to`. An unfinished last line is left for a later scan.
void read_piece(const std::string& path, std::int64_t cutoff, Worker& worker, Piece& p) {
  const auto file = files::open_read(path.c_str());
  if (!file) return;
  const int fd = file.get();
  bool skip = !p.first;
  std::uint64_t consumed = skip ? p.from - 1 : p.from;
  if (::lseek(fd, static_cast<off_t>(consumed), SEEK_SET) < 0) return;
  auto& buf = worker.buf;
  std::size_t have = 0;
  p.began = !skip;
  p.end = consumed;
  for (;;) {
    if (buf.size() < have + kReadBuffer + simdjson::SIMDJSON_PADDING)
      buf.resize(std::max(buf.size() * 2, have + kReadBuffer + simdjson::SIMDJSON_PADDING));
    const auto n = ::read(fd, buf.data() + have, kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: an unfinished line waits
    auto fresh = have;
    have += static_cast<std::size_t>(n);
    if (skip) {
      // The rest of the line that the piece before this one counts.
      const void* nl = ::memchr(buf.data(), '\n', have);
      const auto drop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1 : have;
      consumed += drop;
      std::memmove(buf.data(), buf.data() + drop, have - drop);
      have -= drop;
      fresh = 0;
      if (!nl) continue;
      skip = false;
      p.began = true;
      p.end = consumed;
    }
    if (!p.last && consumed >= p.to) {
      p.full = true;
      break;
    }
    const void* nl = ::memrchr(buf.data() + fresh, '\n', have - fresh);
    if (!nl) continue;
    auto complete = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    if (!p.last && consumed + complete > p.to) {
      // Lines from `to` on belong to the next piece.
      const auto from = static_cast<std::size_t>(p.to - 1 - consumed);
      complete = static_cast<std::size_t>(static_cast<const char*>(::memchr(buf.data() + from, '\n', complete - from)) -
                                          buf.data()) +
                 1;
    }
    const char* const base = buf.data();
    std::size_t pos = 0;
    while (pos < complete) {
      const auto* hit = find_usage(base + pos, base + complete);
      if (!hit) break;
      const auto* before =
          static_cast<const char*>(::memrchr(base + pos, '\n', static_cast<std::size_t>(hit - base) - pos));
      const auto* line_start = before ? before + 1 : base + pos;
      const auto* line_end =
          static_cast<const char*>(::memchr(hit, '\n', static_cast<std::size_t>(base + complete - hit)));
      count_line(worker.parser, std::string_view(line_start, static_cast<std::size_t>(line_end - line_start)), cutoff,
                 p);
      pos = static_cast<std::size_t>(line_end - base) + 1;
    }
    consumed += complete;
    p.end = consumed;
    std::memmove(buf.data(), buf.data() + complete, have - complete);
    have -= complete;
    if (!p.last && consumed >= p.to) {
      p.full = true;
      break;
    }
  }
}

std::int64_t mtime_ms(const struct stat& st) {
  const auto mt = os::modified(st);
  return static_cast<std::int64_t>(mt.tv_sec) * 1000 + mt.tv_nsec / 1'000'000;
}

double sum(const std::map<std::int64_t, double>& buckets, std::int64_t from, std::int64_t to) {
  double s = 0;
  for (auto it = buckets.lower_bound(from); it != buckets.end() && it->first <= to; ++it) s += it->second;
  return s;
}

}  // namespace

std::int64_t floor_hour(std::int64_t t) {
  auto r = t % kHour;
  if (r < 0) r += kHour;
  return t - r;
}

namespace {

bool transcript_name(std::string_view name) {
  // "a.jsonl" has the extension jsonl; ".jsonl" alone is a name without one.
  return name.size() > 6 && name.ends_with(".jsonl");
}

// One entry of a folder as the file system lists it: a subfolder, or a
// *.jsonl regular file with its metadata (links are not followed).
struct Entry {
  std::string path;
  bool folder = false;
  bool stat_ok = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

std::vector<Entry> entries(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const auto prefix = dir.ends_with('/') ? dir : dir + "/";
  while (const auto* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool transcript = transcript_name(name);
    if (e->d_type == DT_DIR) {
      out.push_back({prefix + e->d_name, true});
    } else if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && transcript) {
      // The metadata now, relative to the open folder: one name to look up
      // instead of the whole path.
      struct stat st {};
      Entry f{prefix + e->d_name};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) continue;
        f.stat_ok = true;
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.mtime = mtime_ms(st);
      }
      out.push_back(std::move(f));
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        out.push_back({prefix + e->d_name, true});
    }
  }
  ::closedir(d);
  return out;
}

// Lists dir and its subfolders, watching each folder before listing it; a
// refused watch is noted in `refused`.
void walk(const std::string& dir, std::vector<Entry>& out, folder_watch::Watch* watch = nullptr,
          std::atomic<bool>* refused = nullptr) {
  if (watch && !watch->add(dir)) *refused = true;
  for (auto& e : entries(dir)) {
    if (e.folder)
      walk(e.path, out, watch, refused);
    else
      out.push_back(std::move(e));
  }
}

// Runs job(i, state) for i below n on up to `threads` threads, each with a
// State of its own.
template <class State, class F>
void parallel(std::size_t n, unsigned threads, F job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    State state{};
    for (auto i = next.fetch_add(1); i < n; i = next.fetch_add(1)) job(i, state);
  };
  threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), n));
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

// Two rounds of work on one set of threads: first(i) for i below n1, then,
// once all of those are done and between() has run on one thread,
// second(i, worker) for i below the count between() gives.
template <class First, class Between, class Second>
void two_rounds(unsigned threads, std::size_t n1, First first, Between between, Second second) {
  std::atomic<std::size_t> next1{0}, next2{0};
  std::size_t n2 = 0;
  threads = std::max(1u, threads);
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), [&]() noexcept { n2 = between(); });
  auto work = [&] {
    for (auto i = next1.fetch_add(1); i < n1; i = next1.fetch_add(1)) first(i);
    sync.arrive_and_wait();
    Worker worker;
    for (auto i = next2.fetch_add(1); i < n2; i = next2.fetch_add(1)) second(i, worker);
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

}  // namespace

void jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<Entry> found;
  walk(dir.native(), found);
  for (auto& e : found) out.emplace_back(std::move(e.path));
}

std::optional<unsigned> quota_cores(std::string_view self, const fs::path& mount) {
  // A quota set on the process's group or on any group above it binds.
  auto read_two = [](const fs::path& file, double& a, double& b) {
    std::ifstream in(file);
    std::string first;
    if (!(in >> first >> b) || first == "max") return false;
    try {
      a = std::stod(first);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
  auto read_one = [](const fs::path& file, double& v) {
    std::ifstream in(file);
    return static_cast<bool>(in >> v);
  };
  std::optional<double> cores;
  auto bind = [&](double quota, double period) {
    if (quota > 0 && period > 0) cores = std::min(cores.value_or(quota / period), quota / period);
  };
  std::istringstream lines{std::string(self)};
  for (std::string line; std::getline(lines, line);) {
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const auto controllers = line.substr(c1 + 1, c2 - c1 - 1);
    fs::path group = fs::path(line.substr(c2 + 1)).relative_path();
    std::vector<fs::path> bases;
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      bases.push_back(mount);
    } else {
      std::istringstream names(controllers);
      bool cpu = false;
      for (std::string n; std::getline(names, n, ',');) cpu = cpu || n == "cpu";
      if (!cpu) continue;
      bases = {mount / controllers, mount / "cpu"};
    }
    for (const auto& base : bases)
      for (auto g = group;; g = g.parent_path()) {
        double quota = 0, period = 0;
        if (read_two(base / g / "cpu.max", quota, period) ||
            (read_one(base / g / "cpu.cfs_quota_us", quota) && read_one(base / g / "cpu.cfs_period_us", period)))
          bind(quota, period);
        if (g.empty()) break;
      }
  }
  if (!cores) return std::nullopt;
  return static_cast<unsigned>(std::max(1.0, std::ceil(*cores - 1e-9)));
}

unsigned usable_cores() {
  static const unsigned n = [] {
    auto cores = std::max(1u, runtime::cores());
    std::ifstream in("/proc/self/cgroup");
    std::stringstream self;
    self << in.rdbuf();
    if (const auto q = quota_cores(self.str(), "/sys/fs/cgroup")) cores = std::min(cores, *q);
    return cores;
  }();
  return n;
}

// One part of the seen message keys: the texts side by side in blocks of
// their own, the table holding views of them, so that a week's keys cost no
// allocation each. Keys that fall away leave their text behind until a new
// hour packs the blocks again.
class KeySet {
 public:
  std::size_t size() const { return table_.size(); }

  void reserve(std::size_t n) { table_.reserve(n); }

  // Records key under hour; false when it is known already. `hash` is the
  // key's std::hash, worked out by the reader while the key was at hand.
  bool insert(std::string_view key, std::size_t hash, std::int64_t hour) {
    if (table_.contains(Key{key, hash})) return false;
    table_.emplace(Key{store(key), hash}, hour);
    return true;
  }

  void drop_before(std::int64_t cutoff) {
    if (boost::unordered::erase_if(table_, [&](const auto& k) { return k.second < cutoff; }) == 0) return;
    KeySet packed;
    packed.reserve(table_.size());
    for (const auto& [key, hour] : table_) packed.table_.emplace(Key{packed.store(key.text), key.hash}, hour);
    *this = std::move(packed);
  }

 private:
  static constexpr std::size_t kBlock = 65'536;

  struct Key {
    std::string_view text;
    std::size_t hash;
    bool operator==(const Key& o) const { return hash == o.hash && text == o.text; }
  };
  // The table mixes the hash further itself (not marked avalanching): the
  // low bits that chose the part are the same for all of its keys.
  struct Hash {
    std::size_t operator()(const Key& k) const { return k.hash; }
  };

  std::string_view store(std::string_view key) {
    if (blocks_.empty() || kBlock - used_ < key.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(kBlock, key.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, key.data(), key.size());
    used_ += key.size();
    return {at, key.size()};
  }

  boost::unordered_flat_map<Key, std::int64_t, Hash> table_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
};

struct Ledger::Seen {
  std::array<KeySet, kShards> shards;
};

std::size_t Ledger::keys() const {
  std::size_t n = 0;
  if (!seen_) return n;  // moved from
  for (const auto& shard : seen_->shards) n += shard.size();
  return n;
}

Ledger::Ledger() : seen_(std::make_unique<Seen>()) {}
Ledger::~Ledger() = default;
Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;

void Ledger::watch_changes(bool on) {
  watching_ = on;
  if (!on) watch_.reset();
}

void Ledger::forget(const std::string& path) {
  const auto it = offsets_.find(path);
  if (it == offsets_.end()) return;
  const auto place = it->second.place;
  if (place < last_slots_.size() && last_slots_[place] == &it->second) last_slots_[place] = nullptr;
  offsets_.erase(it);
}

void Ledger::scan(const fs::path& root, std::int64_t now, unsigned threads, std::uint64_t piece) {
  const auto cutoff = floor_hour(now - kRetention);
  const bool new_hour = cutoff_ != cutoff;
  if (new_hour) {
    // Everything kept is at or after the last cutoff, so only a new hour can
    // make anything fall away.
    std::erase_if(buckets_, [&](const auto& b) { return b.first < cutoff; });
    for (auto& shard : seen_->shards) shard.drop_before(cutoff);
    cutoff_ = cutoff;
  }
  if (threads == 0) threads = usable_cores();

  // With change reports, and within the hour (a new one may age files out,
  // which only a walk sees), only the files reported are looked at.
  std::optional<std::vector<std::string>> reported;
  if (watch_ && !new_hour && watched_root_ == root.native()) {
    auto news = watch_->read();
    if (!news.walk) {
      for (const auto& path : news.forget) forget(path);
      reported = std::move(news.fresh);
      if (reported->empty()) return;
    }
  }
  const bool full = !reported;
  std::unique_ptr<folder_watch::Watch> watch;
  std::atomic<bool> refused{false};
  if (full) {
    ++generation_;
    // A fresh set of reports for this walk; the old one, if any, had gaps.
    watch_.reset();
    if (watching_ && watch_refused_ != cutoff && (watch = folder_watch::Watch::open(transcript_name)) &&
        !watch->add(root.native(), true))
      refused = true;
  }

  // Round one walks the folders at the top of root at the same time (or
  // looks at the reported files); round two looks offsets up and reads the
  // files. Only the merge below changes the ledger, in file order.
  std::vector<Entry> top;
  if (full) {
    top = entries(root.native());
  } else {
    // Each reported file once, in the order of the last walk; new ones last.
    auto& paths = *reported;
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    auto place = [&](const std::string& p) {
      const auto it = offsets_.find(p);
      return it == offsets_.end() ? std::numeric_limits<std::size_t>::max() : it->second.place;
    };
    std::ranges::stable_sort(paths, std::less<>(), place);
    for (auto& p : paths) top.push_back({std::move(p)});
  }
  std::vector<std::vector<Entry>> found(top.size());
  std::vector<Entry> files;
  std::vector<FileScan> scans;
  auto list = [&](std::size_t i) {
    if (!full) {
      auto& f = top[i];
      struct stat st {};
      if (::lstat(f.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;  // gone again: its removal was reported too
      } else if (!S_ISREG(st.st_mode)) {
        return;
      } else {
        f.stat_ok = true;
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.mtime = mtime_ms(st);
      }
      found[i].push_back(std::move(f));
    } else if (top[i].folder) {
      walk(top[i].path, found[i], watch.get(), &refused);
    } else {
      found[i].push_back(std::move(top[i]));
    }
  };
  struct Task {
    std::size_t file, piece;
  };
  std::vector<Task> tasks;
  auto gather = [&] {
    for (auto& f : found)
      for (auto& e : f) files.push_back(std::move(e));
    scans.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      auto& s = scans[i];
      // The listing seldom changes between walks: the same place in the
      // last one spares a hash lookup.
      if (full && i < last_paths_.size() && last_slots_[i] && last_paths_[i] == f.path) {
        s.known = last_slots_[i];
      } else if (auto known = offsets_.find(f.path); known != offsets_.end()) {
        s.known = &known->second;
      }
      if (!f.stat_ok) continue;  // kept: tried again next time
      if (now - f.mtime > kRetention) {
        s.outcome = FileScan::Outcome::forget;
        continue;
      }
      s.outcome = FileScan::Outcome::read;
      std::uint64_t start = s.known ? s.known->offset : 0;
      if (f.size < start) start = 0;  // replaced or cut: read again from the top
      s.offset = start;
      if (start >= f.size) continue;
      const auto count = std::max<std::uint64_t>(1, (f.size - start) / std::max<std::uint64_t>(piece, 1));
      for (std::uint64_t k = 0; k < count; ++k) {
        Piece p;
        p.from = start + k * piece;
        p.to = p.from + piece;
        p.first = k == 0;
        p.last = k + 1 == count;
        s.pieces.push_back(std::move(p));
        tasks.push_back({i, static_cast<std::size_t>(k)});
      }
    }
    // Largest files first, so that no big one is left to a single worker at
    // the end; the merge still goes in file order.
    std::ranges::stable_sort(tasks, std::greater<>(), [&](const Task& t) { return files[t.file].size; });
    return tasks.size();
  };
  auto read = [&](std::size_t k, Worker& worker) {
    const auto& t = tasks[k];
    auto& p = scans[t.file].pieces[t.piece];
    read_piece(files[t.file].path, cutoff, worker, p);
    group_by_part(p, worker.scratch);
  };
  two_rounds(threads, top.size(), list, gather, read);
  if (full) {
    if (watch && !refused) {
      watch_ = std::move(watch);
      watched_root_ = root.native();
    } else if (watch) {
      watch_refused_ = cutoff;  // walks every time this hour, then tries again
    }
  }
  for (auto& s : scans) {
    // Lines count only up to the first gap (a read error in a piece): what
    // follows is read again next time.
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
      if (k > 0 && !(s.pieces[k - 1].full && s.pieces[k].began)) {
        s.pieces.resize(k);
        break;
      }
      s.offset = std::max(s.offset, s.pieces[k].end);
    }
  }

  // The seen keys are split by hash, and each part takes its keys in file
  // order: a message in two files still counts under the first, and the
  // parts are merged at the same time.
  // Tokens added per hour: a slot for each hour from the cutoff to two days
  // ahead (times a little in the future happen), a map beyond that.
  constexpr auto kSlots = static_cast<std::size_t>((kRetention + 48 * kHour) / kHour);
  struct Added {
    std::vector<double> slots = std::vector<double>(kSlots, 0.0);
    std::map<std::int64_t, double> beyond;
  };
  std::array<Added, kShards> added;
  auto merge = [&](std::size_t j, int&) {
    auto& seen = seen_->shards[j];
    auto& sums = added[j];
    std::size_t count = 0;
    for (const auto& s : scans)
      for (const auto& p : s.pieces) count += p.parts[j + 1] - p.parts[j];
    seen.reserve(seen.size() + count);
    for (const auto& s : scans)
      for (const auto& p : s.pieces)
        for (auto k = p.parts[j]; k < p.parts[j + 1]; ++k) {
          const auto& h = p.hits[k];
          if (!seen.insert(std::string_view(p.keys).substr(h.key_at, h.key_len), h.hash, h.hour)) continue;
          const auto slot = static_cast<std::size_t>((h.hour - cutoff) / kHour);  // at or after the cutoff
          if (slot < kSlots)
            sums.slots[slot] += h.tokens;
          else
            sums.beyond[h.hour] += h.tokens;
        }
  };
  parallel<int>(kShards, threads, merge);
  for (const auto& part : added) {
    for (std::size_t k = 0; k < kSlots; ++k)
      if (part.slots[k] != 0) buckets_[cutoff + static_cast<std::int64_t>(k) * kHour] += part.slots[k];
    for (const auto& [hour, tokens] : part.beyond) buckets_[hour] += tokens;
  }

  if (!full) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& s = scans[i];
      if (s.outcome == FileScan::Outcome::forget) {
        forget(files[i].path);
      } else if (s.outcome == FileScan::Outcome::read) {
        if (!s.known)
          s.known =
              &offsets_.try_emplace(files[i].path, Offset{0, 0, std::numeric_limits<std::size_t>::max()}).first->second;
        s.known->offset = s.offset;
        s.known->generation = generation_;
      }
    }
    return;
  }
  last_paths_.assign(files.size(), std::string());
  last_slots_.assign(files.size(), nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& s = scans[i];
    switch (s.outcome) {
      case FileScan::Outcome::keep:
        if (s.known) s.known->generation = generation_;
        break;
      case FileScan::Outcome::forget:
        s.known = nullptr;
        break;
      case FileScan::Outcome::read:
        if (!s.known) s.known = &offsets_.try_emplace(files[i].path).first->second;
        s.known->offset = s.offset;
        s.known->generation = generation_;
        break;
    }
    if (s.known) s.known->place = i;
    last_slots_[i] = s.known;
    last_paths_[i] = std::move(files[i].path);
  }
  // Files not listed this time, or forgotten, lose their offsets.
  std::erase_if(offsets_, [&](const auto& o) { return o.second.generation != generation_; });
}

Forecast Ledger::forecast(std::int64_t now, std::int64_t reset, double percent) const {
  Forecast f;
  const auto hour = floor_hour(now);
  f.rate_per_hour = sum(buckets_, hour - kRateSpan, hour) / 24.0;
  const auto window_start = floor_hour(reset - kWeek);
  if (window_start <= hour) {
    f.window_tokens = sum(buckets_, window_start, hour);
    if (std::isfinite(percent) && f.window_tokens > 0) f.pct_per_hour = f.rate_per_hour * (percent / f.window_tokens);
  }
  if (percent >= 100) {
    f.eta_ms = now;
    f.hits_before_reset = now < reset;
  } else if (f.pct_per_hour && *f.pct_per_hour > 0) {
    // A tiny rate puts the estimate beyond any date: it saturates rather
    // than overflowing the integer.
    const double eta = static_cast<double>(now) + (100 - percent) / *f.pct_per_hour * static_cast<double>(kHour);
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    f.eta_ms = eta >= 9.2233720368547758e18    ? top
               : eta <= -9.2233720368547758e18 ? bottom
                                               : static_cast<std::int64_t>(eta);
    f.hits_before_reset = *f.eta_ms < reset;
  }
  const auto chart_start = hour - kChartSpan;
  for (auto it = buckets_.lower_bound(chart_start); it != buckets_.end() && it->first <= hour; ++it)
    f.bars[static_cast<std::size_t>((it->first - chart_start) / kBarWidth)] += it->second;
  return f;
}

double Ledger::total() const {
  double s = 0;
  for (const auto& [h, t] : buckets_) s += t;
  return s;
}

}  // namespace corvantis::forecast
