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
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/util.hpp"

namespace forecast {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 65'536;
constexpr std::string_view kUsageKey = "\"usage\"";

// One counted message found by a worker, before the merge decides whether
// its key was seen already.
struct Hit {
  std::size_t key_at, key_len;  // in the file's key arena
  std::size_t shard;            // which part of the seen keys holds it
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
  std::vector<Hit> hits;
};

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
};

// The first place of "usage" (with its quotes) in [p, end), or null. Blocks
// of 16 places are tested at once for its "u", "e" and closing quote, which
// seldom stand in that pattern elsewhere; only such blocks are compared.
const char* find_usage(const char* p, const char* end) {
  using V = unsigned char __attribute__((vector_size(16)));
  constexpr std::ptrdiff_t kNeedle = 7;
  auto load = [](const char* at) {
    V v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  auto splat = [](unsigned char c) {
    V v;
    std::memset(&v, c, sizeof v);
    return v;
  };
  const V u = splat('u'), e = splat('e'), q = splat('"');
  for (; end - p >= 16 + kNeedle; p += 16) {
    const auto m = (load(p + 1) == u) & (load(p + 5) == e) & (load(p + 6) == q);
    std::uint64_t halves[2];
    std::memcpy(halves, &m, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (int k = 0; k < 16; ++k)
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
  out.hits.push_back({out.keys.size(), key.size(), std::hash<std::string_view>{}(key) % Ledger::kShards, hour, tokens});
  out.keys.append(key);
}

// Reads the complete lines of one piece of a file and counts them. A piece
// that is not the first of its file begins at the first line that starts at
// or after `from`; one that is not the last ends before the first line that
// starts at or after `to`. An unfinished last line is left for a later scan.
void read_piece(const std::string& path, std::int64_t cutoff, Worker& worker, Piece& p) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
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
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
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

nlohmann::ordered_json to_json(const Forecast& f) {
  nlohmann::ordered_json j;
  j["rate_per_hour"] = f.rate_per_hour;
  j["window_tokens"] = f.window_tokens;
  j["pct_per_hour"] = f.pct_per_hour ? nlohmann::ordered_json(*f.pct_per_hour) : nlohmann::ordered_json();
  j["eta_ms"] = f.eta_ms ? nlohmann::ordered_json(*f.eta_ms) : nlohmann::ordered_json();
  j["hits_before_reset"] = f.hits_before_reset;
  j["bars"] = f.bars;
  return j;
}

namespace {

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
    // "a.jsonl" has the extension jsonl; ".jsonl" alone is a name without one.
    const bool transcript = name.size() > 6 && name.ends_with(".jsonl");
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

void walk(const std::string& dir, std::vector<Entry>& out) {
  for (auto& e : entries(dir)) {
    if (e.folder)
      walk(e.path, out);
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

void Ledger::scan(const fs::path& root, std::int64_t now, unsigned threads, std::uint64_t piece) {
  const auto cutoff = floor_hour(now - kRetention);
  if (cutoff_ != cutoff) {
    // Everything kept is at or after the last cutoff, so only a new hour can
    // make anything fall away.
    std::erase_if(buckets_, [&](const auto& b) { return b.first < cutoff; });
    for (auto& shard : seen_) std::erase_if(shard, [&](const auto& k) { return k.second < cutoff; });
    cutoff_ = cutoff;
  }
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  ++generation_;

  // Round one walks the folders at the top of root at the same time; round
  // two looks offsets up and reads the files. Only the merge below changes
  // the ledger, in file order.
  auto top = entries(root.native());
  std::vector<std::vector<Entry>> found(top.size());
  std::vector<Entry> files;
  std::vector<FileScan> scans;
  auto list = [&](std::size_t i) {
    if (top[i].folder)
      walk(top[i].path, found[i]);
    else
      found[i].push_back(std::move(top[i]));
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
      // The listing seldom changes between scans: the same place in the
      // last one spares a hash lookup.
      if (i < last_paths_.size() && last_paths_[i] == f.path) {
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
    read_piece(files[t.file].path, cutoff, worker, scans[t.file].pieces[t.piece]);
  };
  two_rounds(threads, top.size(), list, gather, read);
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
  struct Ref {
    const Piece* piece;
    const Hit* hit;
  };
  std::array<std::vector<Ref>, kShards> parts;
  for (const auto& s : scans)
    for (const auto& p : s.pieces)
      for (const auto& h : p.hits) parts[h.shard].push_back({&p, &h});
  std::array<std::map<std::int64_t, double>, kShards> added;
  auto merge = [&](std::size_t j, int&) {
    auto& seen = seen_[j];
    seen.reserve(seen.size() + parts[j].size());
    for (const auto& [p, h] : parts[j])
      if (seen.try_emplace(p->keys.substr(h->key_at, h->key_len), h->hour).second) added[j][h->hour] += h->tokens;
  };
  parallel<int>(kShards, threads, merge);
  for (const auto& part : added)
    for (const auto& [hour, tokens] : part) buckets_[hour] += tokens;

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
        if (s.known)
          *s.known = {s.offset, generation_};
        else
          s.known = &offsets_.try_emplace(files[i].path, Offset{s.offset, generation_}).first->second;
        break;
    }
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

}  // namespace forecast
