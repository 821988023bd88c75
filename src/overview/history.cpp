#include "overview/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/util.hpp"
#include "overview/naming.hpp"
#include "platform/proc.hpp"

namespace history {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using util::member;

using util::is_text;

char fold_char(char c) {
  return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
}

std::string fold(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = fold_char(c);
  return out;
}

std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// Byte offset of character number `n` (or the end).
std::size_t offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
  return s.size();
}

json parse_line(std::string_view line) {
  return util::valid_utf8(line) ? json_read::parse_or_discard(line)
                                : json_read::parse_or_discard(proc::lossy_utf8(line));
}

// The needle as it stands inside a JSON string of a transcript line.
std::string raw_form(std::string_view needle) {
  auto quoted = util::dump(json(std::string(needle)));
  return quoted.substr(1, quoted.size() - 2);
}

// How common a byte is in transcripts (higher: more common), to pick the
// byte of the needle that the scan looks for first.
int commonness(unsigned char c) {
  static constexpr std::string_view letters = "zqjxkvbpygfwmucldrhsnioate";  // rarest first
  if (c == ' ' || c == '"' || c == ':' || c == ',' || c == '{' || c == '}' || c == '\\') return 100;
  if (auto i = letters.find(static_cast<char>(c)); i != std::string_view::npos) return 20 + static_cast<int>(i);
  if (c >= '0' && c <= '9') return 30;
  return 10;
}

// Finds the raw needle in the A-Z-folded text without folding it: the scan
// looks for the needle's rarest byte (both cases, with memchr) and compares
// the needle around each place where it occurs.
class FoldedScanner {
 public:
  FoldedScanner(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {
    for (std::size_t i = 1; i < needle_.size(); ++i)
      if (commonness(static_cast<unsigned char>(needle_[i])) < commonness(static_cast<unsigned char>(needle_[k_])))
        k_ = i;
    lo_ = needle_.empty() ? 0 : needle_[k_];
    up_ = lo_ >= 'a' && lo_ <= 'z' ? static_cast<char>(lo_ - 32) : lo_;
  }

  // First occurrence at or after `from`, or npos.
  std::size_t find(std::size_t from) {
    const auto n = needle_.size();
    if (n == 0 || n > text_.size()) return std::string_view::npos;
    const char* base = text_.data();
    std::size_t scan = from + k_;
    const std::size_t last = text_.size() - n + k_;  // the rare byte's last possible place
    while (scan <= last) {
      std::size_t p = next(next_lo_, lo_, scan);
      if (up_ != lo_) p = std::min(p, next(next_up_, up_, scan));
      if (p > last) break;
      const std::size_t start = p - k_;
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = fold_char(base[start + i]) == needle_[i];
      if (same) return start;
      scan = p + 1;
    }
    return std::string_view::npos;
  }

 private:
  // The next place of byte c at or after `at`, remembered between calls.
  std::size_t next(std::size_t& cached, char c, std::size_t at) {
    if (cached != kUnknown && (cached == std::string_view::npos || cached >= at)) return cached;
    const void* hit = at < text_.size() ? ::memchr(text_.data() + at, c, text_.size() - at) : nullptr;
    cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : std::string_view::npos;
    return cached;
  }

  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view text_, needle_;
  std::size_t k_ = 0;
  char lo_ = 0, up_ = 0;
  std::size_t next_lo_ = kUnknown, next_up_ = kUnknown;
};

bool folded_contains(std::string_view title, std::string_view needle) {
  return fold(collapse(title)).find(needle) != std::string::npos;
}

// Whether the raw needle occurs in the (A-Z-folded) file, read in blocks
// so that memory stays bounded whatever the file's size. Nothing when the
// file cannot be read.
std::optional<bool> occurs(const fs::path& path, std::string_view raw) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr std::size_t block = 1 << 20;
  thread_local std::vector<char> buf;
  buf.resize(block + raw.size());
  std::size_t kept = 0;  // the end of the previous block, for a needle across two
  for (;;) {
    const auto got = ::read(fd, buf.data() + kept, block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return false;
    const std::size_t len = kept + static_cast<std::size_t>(got);
    FoldedScanner scan(std::string_view(buf.data(), len), raw);
    if (scan.find(0) != std::string_view::npos) return true;
    kept = std::min(len, raw.size() - 1);
    std::memmove(buf.data(), buf.data() + len - kept, kept);
  }
}

// One transcript's hit for the query, if any.
std::optional<Hit> search_one(const fs::path& path, std::int64_t modified_ms, std::string_view needle,
                              std::string_view raw, const std::map<std::string, std::string>& titles) {
  const auto id = path.stem().string();
  if (!titles.empty())
    if (auto t = titles.find(id); t != titles.end() && folded_contains(t->second, needle)) {
      auto whole = read(path);
      if (!whole) return std::nullopt;
      return hit(path, modified_ms, *whole, "");
    }
  // Most transcripts hold no match: they are only streamed through.
  if (occurs(path, raw) != true) return std::nullopt;
  auto bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view text = *bytes;
  auto whole = [&] { return proc::lossy_utf8(text); };
  FoldedScanner scan(text, raw);
  bool any = false;
  for (std::size_t at = scan.find(0); at != std::string_view::npos;) {
    any = true;
    const auto [start, end] = line_bounds(text, at);
    const auto line = parse_line(text.substr(start, end - start));
    if (!line.is_discarded())
      for (const auto& t : texts(line))
        if (auto s = snippet(t, needle)) return hit(path, modified_ms, whole(), std::move(*s));
    if (end >= text.size()) break;
    at = scan.find(end);
  }
  if (!any) return std::nullopt;
  auto h = hit(path, modified_ms, whole(), "");
  if (folded_contains(h.title, needle)) return h;
  return std::nullopt;
}

// The line around each occurrence of marker, from the start or from the
// end, until `take` accepts one.
template <class F>
void each_marked(std::string_view text, std::string_view marker, bool from_end, F take) {
  if (from_end) {
    std::size_t at = text.rfind(marker);
    while (at != std::string_view::npos) {
      const auto [start, end] = line_bounds(text, at);
      auto line = json_read::parse_or_discard(text.substr(start, end - start));
      if (!line.is_discarded() && take(line)) return;
      if (start == 0) return;
      at = text.rfind(marker, start - 1);
    }
  } else {
    std::size_t at = text.find(marker);
    while (at != std::string_view::npos) {
      const auto [start, end] = line_bounds(text, at);
      auto line = json_read::parse_or_discard(text.substr(start, end - start));
      if (!line.is_discarded() && take(line)) return;
      at = text.find(marker, end);
    }
  }
}

std::optional<std::string> last_string(std::string_view text, std::string_view marker, const char* key) {
  std::optional<std::string> out;
  each_marked(text, marker, true, [&](const json& line) {
    const auto& v = member(line, key);
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  });
  return out;
}

}  // namespace

json to_json(const Hit& h) {
  return json{{"session_id", h.session_id},
              {"cwd", h.cwd},
              {"title", h.title},
              {"snippet", h.snippet},
              {"modified_ms", h.modified_ms},
              {"last_ts", h.last_ts ? json(*h.last_ts) : json()}};
}

std::vector<std::pair<fs::path, std::int64_t>> sessions(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::int64_t>> out;
  std::error_code ec;
  fs::directory_iterator top(folder, ec);
  if (ec) return out;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    fs::directory_iterator inner(top->path(), ec2);
    if (ec2) continue;
    for (; inner != fs::directory_iterator(); inner.increment(ec2)) {
      if (ec2) break;
      const auto& p = inner->path();
      if (p.extension() != ".jsonl") continue;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
#ifdef __APPLE__
      const auto mt = st.st_mtimespec;
#else
      const auto mt = st.st_mtim;
#endif
      if (mt.tv_sec < 0) continue;
      out.emplace_back(p, static_cast<std::int64_t>(mt.tv_sec) * 1000 + mt.tv_nsec / 1000000);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::optional<std::string> read(const fs::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  return proc::lossy_utf8(*bytes);
}

std::pair<std::size_t, std::size_t> line_bounds(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  const auto before = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  const auto after = text.find('\n', pos);
  return {start, after == std::string_view::npos ? text.size() : after};
}

std::vector<std::string> texts(const json& line) {
  std::vector<std::string> out;
  const auto& type = member(line, "type");
  const bool user = is_text(type, "user");
  if (!user && !is_text(type, "assistant")) return out;
  if (member(line, "isMeta") == json(true) || member(line, "isCompactSummary") == json(true)) return out;
  const auto& content = member(member(line, "message"), "content");
  if (content.is_string()) {
    out.push_back(content.get<std::string>());
  } else if (content.is_array()) {
    for (const auto& item : content)
      if (is_text(member(item, "type"), "text") && member(item, "text").is_string())
        out.push_back(item["text"].get<std::string>());
  }
  if (user)
    std::erase_if(out, [](const std::string& t) {
      const auto s = util::trim_space(t);
      for (std::string_view m : {"<command-", "<local-command", "<system-reminder", "<task-notification"})
        if (s.starts_with(m)) return true;
      return false;
    });
  return out;
}

std::string collapse(std::string_view text) {
  return proc::squash(text);
}

std::optional<std::string> snippet(std::string_view text, std::string_view folded_query) {
  const auto flat = collapse(text);
  const auto pos = fold(flat).find(folded_query);
  if (pos == std::string::npos) return std::nullopt;
  const std::size_t c = chars_in(std::string_view(flat).substr(0, pos));
  const std::size_t start = c >= 60 ? c - 60 : 0;
  const std::size_t from = offset_of_char(flat, start);
  const std::size_t to = offset_of_char(flat, start + 160);
  std::string out;
  if (c > 60) out += "\xE2\x80\xA6";
  out.append(flat, from, to - from);
  if (chars_in(flat) > start + 160) out += "\xE2\x80\xA6";
  return out;
}

Hit hit(const fs::path& path, std::int64_t modified_ms, std::string_view text, std::string snippet) {
  Hit h;
  h.session_id = path.stem().string();
  h.snippet = std::move(snippet);
  h.modified_ms = modified_ms;
  std::optional<std::string> title = last_string(text, "\"type\":\"custom-title\"", "customTitle");
  if (!title) title = last_string(text, "\"type\":\"ai-title\"", "aiTitle");
  if (!title) title = last_string(text, "\"type\":\"summary\"", "summary");
  if (!title)
    each_marked(text, "\"type\":\"user\"", false, [&](const json& line) {
      if (!is_text(member(line, "type"), "user")) return false;
      auto t = texts(line);
      if (t.empty()) return false;
      title = std::move(t.front());
      return true;
    });
  h.title = title ? util::clip(collapse(*title), 90) : "";
  each_marked(text, "\"cwd\":\"", false, [&](const json& line) {
    const auto& v = member(line, "cwd");
    if (!v.is_string()) return false;
    h.cwd = v.get<std::string>();
    return true;
  });
  h.last_ts = last_string(text, "\"timestamp\":\"", "timestamp");
  return h;
}

std::vector<Hit> recent(const fs::path& folder, std::optional<std::size_t> count) {
  std::vector<Hit> out;
  for (const auto& [path, ms] : sessions(folder)) {
    if (count && out.size() >= *count) break;
    auto text = read(path);
    if (!text) continue;
    auto h = hit(path, ms, *text, "");
    if (!h.title.empty()) out.push_back(std::move(h));
  }
  return out;
}

std::vector<Hit> search(const fs::path& folder, std::string_view query, std::size_t limit,
                        const std::map<std::string, std::string>& titles) {
  const auto needle = fold(collapse(query));
  if (chars_in(needle) < 2 || limit == 0) return {};
  const auto raw = raw_form(needle);
  const auto all = sessions(folder);

  // Transcripts are scanned in parallel, claimed newest first. Once `limit`
  // hits are in, every transcript still unclaimed is newer-ranked than none
  // of them, so the first `limit` hits in order are already known.
  std::vector<std::optional<Hit>> found(all.size());
  std::atomic<std::size_t> next{0}, hits{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (;;) {
        if (hits.load() >= limit) return;
        const auto i = next.fetch_add(1);
        if (i >= all.size()) return;
        found[i] = search_one(all[i].first, all[i].second, needle, raw, titles);
        if (found[i]) hits.fetch_add(1);
      }
    } catch (...) {
      std::lock_guard lock(failed_lock);
      failed = std::current_exception();
      next = all.size();
    }
  };
  const auto n = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8);
  {
    std::vector<std::jthread> pool;
    for (unsigned k = 1; k < n; ++k) pool.emplace_back(work);
    work();
  }
  if (failed) std::rethrow_exception(failed);
  std::vector<Hit> out;
  for (auto& f : found) {
    if (out.size() >= limit) break;
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

runtime::task<http::Reply> search_route(http::Request& req) {
  const auto q_it = req.query.find("q");
  const std::string q = q_it == req.query.end() ? "" : q_it->second;
  try {
    auto out = co_await runtime::blocking([&q] {
      const auto folder = util::home() / ".claude/projects";
      const auto file = files::read_json<json>(naming::titles_path());
      std::map<std::string, std::string> titles;
      if (file.is_object())
        for (const auto& [id, rec] : file.items())
          if (auto t = naming::title_of(file, id)) titles.emplace(id, std::move(*t));
      const auto trimmed = std::string(util::trim_space(q));
      auto hits = trimmed.empty() ? recent(folder, 15) : search(folder, trimmed, 25, titles);
      json list = json::array();
      for (auto& h : hits) {
        if (auto t = titles.find(h.session_id); t != titles.end()) h.title = t->second;
        list.push_back(to_json(h));
      }
      return list;
    });
    co_return http::Reply::json(out);
  } catch (const std::exception& e) {
    co_return http::err500(e);
  }
}

}  // namespace history
