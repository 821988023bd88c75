#include "services/forecast.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  std::int64_t hour;
  double tokens;
};

// What a worker learnt about one file.
struct FileScan {
  enum class Outcome { keep, forget, read } outcome = Outcome::keep;
  std::uint64_t offset = 0;
  std::string keys;  // the arena the hits point into
  std::vector<Hit> hits;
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

// One line that mentions "usage": the message key, hour and weighted tokens
// of an assistant line, or nothing. The parser reads a little past the end
// of the line (the buffer keeps room for that) and refuses text that is not
// UTF-8.
void count_line(simdjson::dom::parser& parser, std::string_view line, std::int64_t cutoff, FileScan& out) {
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
  out.hits.push_back({out.keys.size(), key.size(), hour, tokens});
  out.keys.append(key);
}

// Reads complete lines from `start`; the offset after the last one consumed.
std::uint64_t read_from(const fs::path& path, std::uint64_t start, std::int64_t cutoff, simdjson::dom::parser& parser,
                        FileScan& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return start;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return start;
  std::vector<char> buf(kReadBuffer + simdjson::SIMDJSON_PADDING);
  std::size_t have = 0;
  std::uint64_t consumed = start;
  for (;;) {
    if (buf.size() < have + kReadBuffer + simdjson::SIMDJSON_PADDING)
      buf.resize(std::max(buf.size() * 2, have + kReadBuffer + simdjson::SIMDJSON_PADDING));
    const auto n = ::read(fd, buf.data() + have, kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: an unfinished line waits
    const auto fresh = have;
    have += static_cast<std::size_t>(n);
    const void* nl = ::memrchr(buf.data() + fresh, '\n', have - fresh);
    if (!nl) continue;
    const auto complete = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    std::string_view region(buf.data(), complete);
    std::size_t pos = 0;
    while (pos < complete) {
      const auto hit = region.find(kUsageKey, pos);
      if (hit == std::string_view::npos) break;
      const auto begin = region.rfind('\n', hit);
      const auto line_start = begin == std::string_view::npos || begin < pos ? pos : begin + 1;
      const auto line_end = region.find('\n', hit);
      const auto line = region.substr(line_start, line_end - line_start);
      count_line(parser, line, cutoff, out);
      pos = line_end + 1;
    }
    consumed += complete;
    std::memmove(buf.data(), buf.data() + complete, have - complete);
    have -= complete;
  }
  return consumed;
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

void jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(st))
      jsonl_files(it->path(), out);
    else if (fs::is_regular_file(st) && it->path().extension() == ".jsonl")
      out.push_back(it->path());
  }
}

void Ledger::scan(const fs::path& root, std::int64_t now, unsigned threads) {
  const auto cutoff = floor_hour(now - kRetention);
  if (cutoff_ != cutoff) {
    // Everything kept is at or after the last cutoff, so only a new hour can
    // make anything fall away.
    std::erase_if(buckets_, [&](const auto& b) { return b.first < cutoff; });
    std::erase_if(seen_, [&](const auto& k) { return k.second < cutoff; });
    cutoff_ = cutoff;
  }
  std::vector<fs::path> files;
  jsonl_files(root, files);

  std::vector<FileScan> scans(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    simdjson::dom::parser parser;
    for (auto i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      auto& s = scans[i];
      struct stat st {};
      if (::stat(files[i].c_str(), &st) != 0) continue;  // keep: tried again next time
      if (now - mtime_ms(st) > kRetention) {
        s.outcome = FileScan::Outcome::forget;
        continue;
      }
      s.outcome = FileScan::Outcome::read;
      const auto known = offsets_.find(files[i].native());
      std::uint64_t start = known == offsets_.end() ? 0 : known->second;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size < start) start = 0;  // replaced or cut: read again from the top
      s.offset = start < size ? read_from(files[i], start, cutoff, parser, s) : start;
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, files.size()));
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  }

  std::unordered_map<std::string, std::uint64_t> offsets;
  offsets.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& s = scans[i];
    auto path = std::move(files[i]).native();
    switch (s.outcome) {
      case FileScan::Outcome::keep:
        if (auto old = offsets_.find(path); old != offsets_.end()) offsets.emplace(std::move(path), old->second);
        break;
      case FileScan::Outcome::forget:
        break;
      case FileScan::Outcome::read:
        for (const auto& h : s.hits)
          if (seen_.try_emplace(s.keys.substr(h.key_at, h.key_len), h.hour).second) buckets_[h.hour] += h.tokens;
        offsets.emplace(std::move(path), s.offset);
        break;
    }
    s = FileScan{};  // give the memory back as the merge goes
  }
  offsets_ = std::move(offsets);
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
    f.eta_ms = eta >= 9.2233720368547758e18 ? top : eta <= -9.2233720368547758e18 ? bottom : static_cast<std::int64_t>(eta);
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
