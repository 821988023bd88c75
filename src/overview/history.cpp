#include "overview/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "core/bound.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "overview/naming.hpp"
#include "platform/pages.hpp"
#include "platform/proc.hpp"

namespace corvantis::history {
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

// Whether a byte starts a UTF-8 character (is not a continuation byte).
bool lead(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += lead(c);
  return n;
}

// Byte offset of character number `n` (or the end).
std::size_t offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i)
    if (lead(s[i])) {
      if (n == 0) return i;
      --n;
    }
  return s.size();
}

bound::Bound<State> bound_state;

State& work() {
  return *bound_state;
}
void count(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

std::size_t readable(std::string_view text);

// A transcript left out of a search or of the recent list because it could
// not be held: the operator learns which, once per file and size (a search
// every few keystrokes would repeat it). Memory is short here, so a failure
// to say so is not one more failure.
void note_too_large(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    {
      std::lock_guard lock(work().skipped_mu);
      if (!work().skipped.emplace(path.string(), ec ? 0 : size).second) return;
    }
    logs::line("search: {} ({} bytes) is too large to hold in memory: searches and the recent list skip it",
               path.string(), ec ? 0 : size);
  } catch (...) {
  }
}

json parse_line(std::string_view line) {
  count(work().parsed, line.size());
  // A line that parses is valid UTF-8 (the reader checks every byte), so
  // the check of its own is made only for a line that does not.
  auto j = json_read::parse_or_discard(line, readable(line));
  if (!j.is_discarded() || util::valid_utf8(line)) return j;
  return json_read::parse_or_discard(proc::lossy_utf8(line));
}

// The needle as it stands inside a JSON string of a transcript line.
std::string raw_form(std::string_view needle) {
  auto quoted = util::dump(json(std::string(needle)));
  return quoted.substr(1, quoted.size() - 2);
}

// How common a byte is in transcripts (higher: more common), to pick the
// bytes of the needle that the scan looks for first.
int commonness(unsigned char c) {
  static constexpr std::string_view letters = "zqjxkvbpygfwmucldrhsnioate";  // rarest first
  if (c == ' ' || c == '"' || c == ':' || c == ',' || c == '{' || c == '}' || c == '\\') return 100;
  if (auto i = letters.find(static_cast<char>(c)); i != std::string_view::npos) return 20 + static_cast<int>(i);
  if (c >= '0' && c <= '9') return 30;
  return 10;
}

// Two bytes of a needle at their places, each matched under its case bit.
struct Pair {
  std::size_t a, b;
  unsigned char bits_a, want_a, bits_b, want_b;
};

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define CORVANTIS_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANTIS_SCAN_CLONES
#endif

// The first start at or after `at` (and at most `last`) where both bytes of
// the pair match, or npos. Thirty-two starts are looked at together (AVX2
// where the processor has it, two SSE2 or NEON halves otherwise); a match
// among them is rare and found one by one.
CORVANTIS_SCAN_CLONES
std::size_t next_pair(const unsigned char* t, std::size_t at, std::size_t last, const Pair& p) {
  typedef unsigned char Bytes __attribute__((vector_size(32)));
  const Bytes bits_a = Bytes{} | p.bits_a, want_a = Bytes{} | p.want_a;
  const Bytes bits_b = Bytes{} | p.bits_b, want_b = Bytes{} | p.want_b;
  for (; last >= 31 && at <= last - 31; at += 32) {
    Bytes x, y;
    std::memcpy(&x, t + at + p.a, sizeof x);
    std::memcpy(&y, t + at + p.b, sizeof y);
    const auto both = ((x | bits_a) == want_a) & ((y | bits_b) == want_b);
    std::uint64_t words[4];
    std::memcpy(words, &both, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
    for (std::size_t i = 0; i < 32; ++i)
      if (both[i]) return at + i;
  }
  for (; at <= last; ++at)
    if ((t[at + p.a] | p.bits_a) == p.want_a && (t[at + p.b] | p.bits_b) == p.want_b) return at;
  return std::string_view::npos;
}

// Where the text's last line feed is, or npos, 32 bytes at a time (the
// library's rfind goes byte by byte, and a pasted image makes a line of
// many MB).
CORVANTIS_SCAN_CLONES
std::size_t last_line_feed(std::string_view text) {
  typedef unsigned char Bytes __attribute__((vector_size(32)));
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const Bytes feed = Bytes{} | '\n';
  std::size_t end = text.size();
  for (; end >= 32; end -= 32) {
    Bytes x;
    std::memcpy(&x, t + end - 32, sizeof x);
    const auto hit = x == feed;
    std::uint64_t words[4];
    std::memcpy(words, &hit, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
  }
  while (end > 0)
    if (t[--end] == '\n') return end;
  return std::string_view::npos;
}

// Finds the raw needle in the A-Z-folded text without folding the text. A
// needle byte is a letter (matched by either case: the text byte with bit
// 0x20 set equals it) or any other byte (matched exactly), since the needle
// itself is folded. The scan looks for the needle's two rarest bytes at
// their distance (next_pair) and compares the whole needle only where both
// are found.
class FoldedScanner {
 public:
  // exact: no byte is folded (for markers). The two bytes looked for first
  // are taken from the places at and after `rare_from`.
  explicit FoldedScanner(std::string_view needle, bool exact = false, std::size_t rare_from = 0)
      : needle_(needle), case_bits_(needle.size()) {
    for (std::size_t i = 0; i < needle_.size(); ++i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      case_bits_[i] = !exact && c >= 'a' && c <= 'z' ? 0x20 : 0;
    }
    auto rarer = [&](std::size_t i, std::size_t j) {
      return commonness(static_cast<unsigned char>(needle_[i])) < commonness(static_cast<unsigned char>(needle_[j]));
    };
    const std::size_t first = rare_from < needle_.size() ? rare_from : 0;
    a_ = first;
    for (std::size_t i = first + 1; i < needle_.size(); ++i)
      if (rarer(i, a_)) a_ = i;
    b_ = a_ == first && needle_.size() > first + 1 ? first + 1 : first;
    for (std::size_t i = first; i < needle_.size(); ++i)
      if (i != a_ && rarer(i, b_)) b_ = i;
  }

  // First occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    const auto n = needle_.size();
    if (n == 0 || n > text.size() || from > text.size() - n) return std::string_view::npos;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const Pair pair{a_,
                    b_,
                    case_bits_[a_],
                    static_cast<unsigned char>(needle_[a_]),
                    case_bits_[b_],
                    static_cast<unsigned char>(needle_[b_])};
    for (std::size_t at = from;;) {
      at = next_pair(t, at, text.size() - n, pair);
      if (at == std::string_view::npos || same(t + at)) return at;
      ++at;
    }
  }

  std::size_t size() const { return needle_.size(); }
  std::string_view needle() const { return needle_; }
  bool exact() const {
    return std::ranges::all_of(case_bits_, [](unsigned char b) { return b == 0; });
  }

 private:
  bool byte_matches(unsigned char c, std::size_t i) const {
    return (c | case_bits_[i]) == static_cast<unsigned char>(needle_[i]);
  }

  bool same(const unsigned char* p) const {
    for (std::size_t i = 0; i < needle_.size(); ++i)
      if (!byte_matches(p[i], i)) return false;
    return true;
  }

  std::string_view needle_;
  std::vector<unsigned char> case_bits_;
  std::size_t a_ = 0, b_ = 0;  // the rarest byte's place and the next rarest one's
};

bool folded_contains(std::string_view title, std::string_view needle) {
  return fold(collapse(title)).find(needle) != std::string::npos;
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

constexpr std::size_t kBlock = 128 * 1024;

// A scan that held a line this long leaves its buffer to be freed and asks
// for the allocator's trim once the search is over: a transcript with a
// pasted image holds lines of hundreds of MB.
constexpr std::size_t kLongLine = 1024 * 1024;
std::atomic<bool> held_long_line{false};

// The scans' buffer, kept by the thread from one scan to the next (a search
// reads a transcript several times, forwards and backwards: a long line
// grows it once), and dropped at the end of a search if a long line made it
// large. One scan at a time uses it: no scan starts inside another's `take`.
thread_local pages::Buffer scan_buffer;
// How much of it the scans have written: the backward pass keeps its bytes
// at the end of that part, where the pages are already in place.
thread_local std::size_t scan_touched = 0;

// A line of many MB whose start a scan let go before the needle came in
// it: handed on from the file's own pages (see scan_lines), kept by the
// thread as the buffer is, until the next such line or the end of a search.
thread_local pages::FileView scan_view;

void drop_long_buffer() {
  scan_view = pages::FileView();
  if (scan_buffer.size() > kLongLine) {
    scan_buffer = pages::Buffer();
    scan_touched = 0;
    held_long_line = true;
  }

  work().kept.store(scan_buffer.size(), std::memory_order_relaxed);
}

// Each scan, forwards or backwards, reads the file anew into the buffer: a
// line handed over by one is the file's bytes, whatever an earlier one
// rewrote in its copy. Counted per thread, as the buffer is.
thread_local std::uint64_t scan_pass = 0;

// The room kept in the buffer past the bytes a scan uses: the parser reads
// a little past a line's end, and a line read where it stands needs none
// copied.
constexpr std::size_t kReadAhead = json_read::kReadAhead;

// The scans' memory that holds `text`: the buffer or the view, or none.
std::span<char> scan_memory_of(std::string_view text) {
  for (const std::span<char> m :
       {std::span<char>(scan_buffer.data(), scan_buffer.size()), std::span<char>(scan_view.data(), scan_view.size())})
    if (m.data() != nullptr && text.data() >= m.data() && text.data() + text.size() <= m.data() + m.size()) return m;
  return {};
}

// How many bytes may be read from `text` on: a line still in the scans'
// buffer (or view) is followed by the rest of it, which lets the parser
// read it where it is.
std::size_t readable(std::string_view text) {
  const auto m = scan_memory_of(text);
  if (m.empty()) return text.size();
  return static_cast<std::size_t>(m.data() + m.size() - text.data());
}

// A line still in the scans' buffer or view, which are the scans' own, may
// be rewritten where it stands (its long strings decoded there).
std::span<char> writable(std::string_view text) {
  const auto m = scan_memory_of(text);
  if (m.empty()) return {};
  return {m.data() + (text.data() - m.data()), text.size()};
}

// line_bounds where the text's first `clear` bytes are known to hold no
// line feed: the start of a line of many MB is not looked for byte by byte
// back through what the scan has read of it already.
std::pair<std::size_t, std::size_t> line_bounds_past(std::string_view text, std::size_t pos, std::size_t clear) {
  pos = std::min(pos, text.size());
  clear = std::min(clear, pos);
  const auto before = last_line_feed(text.substr(clear, pos - clear));
  const std::size_t start = before == std::string_view::npos ? 0 : clear + before + 1;
  const auto after = text.find('\n', pos);
  return {start, after == std::string_view::npos ? text.size() : after};
}

// Hands each line of `lines` (whole lines) that holds an occurrence of
// `scan` to `take` with its offset in `lines`, in order, until it returns
// true; the next occurrence is looked for after the line. `clear`: the
// first bytes hold no line feed (see line_bounds_past). True once taken.
template <class F>
bool each_line_with(std::string_view lines, const FoldedScanner& scan, std::size_t from, std::size_t clear, F take) {
  for (auto at = scan.find(lines, from); at != std::string_view::npos;) {
    const auto [start, end] = line_bounds_past(lines, at, clear);
    if (take(lines.substr(start, end - start), start)) return true;
    if (end >= lines.size()) break;
    at = scan.find(lines, end);
  }
  return false;
}

// A line longer than this is looked through for the needle as it is read,
// and held whole only once the needle is found in it: a line of a GB that
// does not hold it takes no more memory than this, and one that does is
// then taken from the file's own pages, not read again into fresh memory.
constexpr std::size_t kHeldLine = 64 * 1024 * 1024;

// Streams a file through `scan` a block at a time and hands each complete
// line holding an occurrence to `take` (with the line's offset in the file),
// in file order, until it returns true; the next occurrence is looked for
// after the line. Only whole lines are scanned, and a needle never spans
// lines (its raw form holds no line feed), so no byte is scanned twice. A
// block is small enough to be scanned while still in the core's cache;
// memory is one block and the longest line that holds an occurrence (or
// kHeldLine), whatever the file's size: a longer line is looked through as
// it comes, its start let go while the needle is not in it, and when the
// needle comes after all, the line is mapped from the file's pages, which
// the look has just brought into the page cache (read again only where the
// file cannot be mapped).
// Nothing when the file cannot be read, else whether anything was found.
template <class F>
std::optional<bool> scan_lines(const fs::path& path, const FoldedScanner& scan, F take) {
  const auto file = files::open_read(path.c_str());
  if (!file) return std::nullopt;
  const int fd = file.get();
  ++scan_pass;
  auto& buf = scan_buffer;
  std::size_t held = 0;      // bytes in buf: the unfinished last line, then what was read
  std::uint64_t offset = 0;  // where buf starts in the file
  bool any = false;
  // The unfinished line once it is longer than kHeldLine: where it starts
  // in the file, how much of what is held was looked through, where the
  // needle is first found in it, and whether its start was let go.
  struct Long {
    std::uint64_t start = 0;
    std::size_t looked = 0;
    std::optional<std::uint64_t> found;
    bool let_go = false;
  };
  std::optional<Long> long_line;
  const std::size_t overlap = scan.size() - 1;  // a needle that ends in the next read starts in these
  const auto look = [&](std::size_t upto) {
    if (!long_line) long_line = Long{offset};
    const std::size_t from = long_line->looked > overlap ? long_line->looked - overlap : 0;
    const auto at = scan.find(std::string_view(buf.data(), upto), from);
    // Looked through up to the needle's end, where the look stops.
    count(work().searched, (at == std::string_view::npos ? upto : at + scan.size()) - from);
    long_line->looked = upto;
    if (at != std::string_view::npos) long_line->found = offset + at;
  };
  for (bool end_of_file = false; !end_of_file;) {
    if (buf.size() < held + kBlock + kReadAhead) {
      count(work().moved, held);
      buf.grow(held + kBlock + kReadAhead, held);
      if (buf.size() > kLongLine) held_long_line = true;
    }
    const auto got = ::read(fd, buf.data() + held, kBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    end_of_file = got == 0;
    std::size_t fresh = held;
    held += static_cast<std::size_t>(got);
    scan_touched = std::max(scan_touched, held);
    std::size_t whole = held;  // complete lines end at the last line feed
    if (!end_of_file) {
      const auto nl = last_line_feed(std::string_view(buf.data() + fresh, held - fresh));
      if (nl == std::string_view::npos) {  // the line goes on
        // Once long, the line is looked through a block at a time, while
        // the block is in the core's cache.
        if (long_line ? !long_line->found : held >= kHeldLine) {
          look(held);
          if (!long_line->found) {
            const std::size_t keep = std::min(overlap, held);
            std::memmove(buf.data(), buf.data() + held - keep, keep);
            count(work().moved, keep);
            offset += held - keep;
            held = keep;
            long_line->looked = keep;
            long_line->let_go = true;
          }
        }
        continue;
      }
      whole = fresh + nl + 1;
    }
    std::size_t from = 0;  // where the complete lines are searched from
    // The complete lines: in the buffer, where `lines_at` is their place in
    // the file, and the first `clear` bytes hold no line feed.
    std::string_view lines(buf.data(), whole);
    std::uint64_t lines_at = offset;
    std::size_t clear = fresh;
    if (long_line) {
      // The long line ends at the first line feed just read, or at the end
      // of the file.
      const auto nl = std::string_view(buf.data() + fresh, held - fresh).find('\n');
      const std::size_t end = nl == std::string_view::npos ? held : fresh + nl;
      if (!long_line->found) look(end);
      if (!long_line->found) {
        from = std::min(end + 1, whole);  // the needle is not in it
      } else if (long_line->let_go) {
        // Its start was let go. The look through it has just brought the
        // file's pages into the page cache: the line, with the lines held
        // after it, is taken from there, where it stands, rather than read
        // again into fresh memory.
        const auto gone = static_cast<std::size_t>(offset - long_line->start);
        if (auto view = pages::FileView::map(fd, long_line->start, gone + whole, kReadAhead)) {
          scan_view = std::move(*view);
          lines = std::string_view(scan_view.data(), gone + whole);
          lines_at = long_line->start;
          clear = gone + fresh;
          from = static_cast<std::size_t>(*long_line->found - long_line->start);
        } else {
          // Where the file cannot be mapped, its start is read again in
          // front of what is held.
          if (buf.size() < gone + held + kReadAhead) {
            count(work().moved, held);
            buf.grow(gone + held + kReadAhead, held);
            if (buf.size() > kLongLine) held_long_line = true;
          }
          std::memmove(buf.data() + gone, buf.data(), held);
          count(work().moved, held);
          for (std::size_t got_back = 0; got_back < gone;) {
            const auto r =
                ::pread(fd, buf.data() + got_back, gone - got_back, static_cast<off_t>(long_line->start + got_back));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            got_back += static_cast<std::size_t>(r);
          }
          held += gone;
          fresh += gone;
          whole += gone;
          offset = long_line->start;
          scan_touched = std::max(scan_touched, held);
          lines = std::string_view(buf.data(), whole);
          lines_at = offset;
          clear = fresh;
          from = static_cast<std::size_t>(*long_line->found - offset);
        }
      } else {
        from = static_cast<std::size_t>(*long_line->found - offset);
      }
      long_line.reset();
    }
    count(work().searched, lines.size() - from);
    // What was held before this read is the start of one line.
    if (each_line_with(lines, scan, from, clear, [&](std::string_view line, std::size_t start) {
          any = true;
          return take(line, lines_at + start);
        }))
      return true;
    std::memmove(buf.data(), buf.data() + whole, held - whole);
    count(work().moved, held - whole);
    held -= whole;
    offset += whole;
  }
  return any;
}

// Markers of JSON members ("key":"value) all hold a quote, colon and
// quote, which never stands in a JSON string (its quotes are escaped): one
// search for that finds where each of them may start, in one pass however
// many markers. It stands at every string member of an ordinary line, so
// it pays only where it is rare: in a line of many MB (a pasted image).
// Where in each marker it stands, or nothing when a scanner is not such a
// marker.
constexpr std::string_view kAnchor = "\":\"";
std::vector<std::size_t> anchor_offsets(std::span<const FoldedScanner> scans) {
  std::vector<std::size_t> at;
  for (const auto& scan : scans) {
    const auto i = scan.needle().find(kAnchor);
    if (i == std::string_view::npos || !scan.exact()) return {};
    at.push_back(i);
  }
  return at;
}

// Which of the scanners occur in a line (bit k for scanner k). `strings`:
// raw JSON strings of the line, in order, that need not be looked through:
// the anchor never stands in one.
unsigned marks_in(std::string_view line, std::span<const FoldedScanner> scans,
                  std::span<const json_read::InPlace::Left> strings = {}) {
  unsigned marks = 0;
  const auto anchor_at = anchor_offsets(scans);
  if (anchor_at.empty()) {
    for (std::size_t k = 0; k < scans.size(); ++k)
      if (scans[k].find(line, 0) != std::string_view::npos) marks |= 1u << k;
    return marks;
  }
  std::size_t from = 0;
  for (std::size_t gap = 0; gap <= strings.size(); ++gap) {
    const std::size_t to = gap < strings.size() ? strings[gap].at : line.size();
    for (auto q = line.find(kAnchor, from); q != std::string_view::npos && q < to; q = line.find(kAnchor, q + 1))
      for (std::size_t k = 0; k < scans.size(); ++k)
        if (q >= anchor_at[k] && line.compare(q - anchor_at[k], scans[k].size(), scans[k].needle()) == 0)
          marks |= 1u << k;
    if (gap < strings.size()) from = strings[gap].at + strings[gap].raw_size;
  }
  return marks;
}

// A long line whose value is held already, with the scanners found in it:
// the backward pass goes past it without reading it again.
struct Known {
  std::uint64_t offset = 0;
  std::size_t size = 0;
  unsigned marks = 0;
};

// The same as scan_lines backwards, for several scanners at once: each
// complete line holding an occurrence of any of them, the last line first,
// with the number of the scanner that found it (a line found by two comes
// twice, the lower number first) and the line's offset in the file, until
// `take` returns true or has cleared every bit of `wanted` (bit k: scanner
// k is still looked for). The file is read once; the scanners take turns
// over each block-sized stretch of the lines while it is in the core's
// cache, each by its own rare pair of bytes; a stretch of many MB is
// searched for the markers' anchor instead. Memory is one block and the
// longest line: a line that goes on before the block just read grows at
// the front of the buffer, each byte read and moved a bounded number of
// times, however long the line.
// When the pass reads on to the file's start, `at_start` is given the
// lines of the last stretch read (from the file's start, whole lines) and
// whether they are the whole file, before they go: what a hit looks for
// from the start is most often in them.
struct NoStart {
  void operator()(std::string_view, bool) const {}
};
template <class F, class G = NoStart>
void scan_lines_back(const fs::path& path, std::span<const FoldedScanner> scans, unsigned& wanted, F take,
                     std::optional<Known> known = std::nullopt, G at_start = {}) {
  const auto file = files::open_read(path.c_str());
  if (!file) return;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
  ++scan_pass;
  auto lo = static_cast<std::size_t>(st.st_size);  // the file before lo is still to be read
  // The bytes read and not yet scanned sit at the end of the buffer: the
  // start of a line whose beginning lies before lo.
  auto& buf = scan_buffer;
  std::size_t held = 0;
  // The part of buf in use, its bytes at the end: what the forward scans
  // wrote, and room for a block more than their longest line. The buffer
  // goes on past it for the parser's read-ahead.
  std::size_t size = buf.size() < kReadAhead ? 0 : std::min(buf.size() - kReadAhead, scan_touched + 2 * kBlock);
  struct Found {
    std::size_t start, end, scanner;
  };
  std::vector<Found> found;
  std::vector<std::size_t> from_k(scans.size());
  const auto anchor_at = anchor_offsets(scans);
  // Where the known line ends in the file: its line feed included.
  const std::uint64_t known_end =
      known ? known->offset + known->size + (known->offset + known->size < static_cast<std::uint64_t>(st.st_size)) : 0;
  const auto looked_for = [&](std::size_t k) { return (wanted >> k & 1u) != 0; };
  while (lo > 0 && wanted != 0) {
    if (known && held > 0 && lo >= known->offset && lo + held == known_end) {
      // What is held is the known line's end: the rest of it is not read.
      for (std::size_t k = 0; k < scans.size(); ++k)
        if ((known->marks >> k & 1u) && looked_for(k) && (take(std::nullopt, k, known->offset) || wanted == 0)) return;
      lo = known->offset;
      held = 0;
      known.reset();
      continue;
    }
    const std::size_t n = std::min(kBlock, lo);
    if (size < held + n) {
      std::size_t bigger = std::max(held + n, 2 * size);
      if (buf.size() >= held + n + kReadAhead) bigger = std::min(bigger, buf.size() - kReadAhead);  // no new mapping
      buf.grow(bigger + kReadAhead, size);
      std::memmove(buf.data() + bigger - held, buf.data() + size - held, held);
      count(work().moved, held);
      size = bigger;
      scan_touched = std::max(scan_touched, size);
      if (size > kLongLine) held_long_line = true;
    }
    char* const window_start = buf.data() + size - held - n;
    for (std::size_t got = 0; got < n;) {
      const auto r = ::pread(fd, window_start + got, n - got, static_cast<off_t>(lo - n + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
    lo -= n;
    held += n;
    const std::string_view window(window_start, held);
    std::size_t from = 0;  // complete lines start after the first line feed, or at the file's start
    if (lo > 0) {
      // What was held has no line feed: it is the start of one line.
      const auto nl = window.substr(0, n).find('\n');
      if (nl == std::string_view::npos) continue;  // the line goes on
      from = nl + 1;
    }
    const auto lines = window.substr(from);
    count(work().searched, lines.size() * static_cast<std::size_t>(std::popcount(wanted)));
    found.clear();
    std::ranges::fill(from_k, 0);
    const bool by_anchor = !anchor_at.empty() && lines.size() >= kLongLine;
    if (by_anchor) {
      for (auto q = lines.find(kAnchor); q != std::string_view::npos; q = lines.find(kAnchor, q + 1))
        for (std::size_t k = 0; k < scans.size(); ++k) {
          if (q < anchor_at[k] || !looked_for(k)) continue;
          const auto at = q - anchor_at[k];
          if (at < from_k[k] || lines.compare(at, scans[k].size(), scans[k].needle()) != 0) continue;
          const auto [start, end] = line_bounds(lines, at);
          found.push_back({start, end, k});
          from_k[k] = end;
        }
    }
    for (std::size_t stretch = 0; !by_anchor && stretch < lines.size(); stretch += kBlock) {
      const std::size_t stop = std::min(lines.size(), stretch + kBlock);  // occurrences starting before it
      for (std::size_t k = 0; k < scans.size(); ++k) {
        if (!looked_for(k)) continue;
        const auto reach = lines.substr(0, std::min(lines.size(), stop + scans[k].size() - 1));
        for (auto at = scans[k].find(reach, from_k[k]); at != std::string_view::npos;
             at = scans[k].find(reach, from_k[k])) {
          const auto [start, end] = line_bounds(lines, at);
          found.push_back({start, end, k});
          from_k[k] = end;
          if (end >= lines.size()) break;
        }
        from_k[k] = std::max(from_k[k], stop);
      }
    }
    // The last line first; on one line, the lower scanner first.
    std::ranges::sort(found, [](const Found& a, const Found& b) {
      return a.start != b.start ? a.start > b.start : a.scanner < b.scanner;
    });
    for (const auto& f : found)
      if (looked_for(f.scanner) &&
          (take(std::optional(lines.substr(f.start, f.end - f.start)), f.scanner, lo + from + f.start) || wanted == 0))
        return;
    if (lo == 0) at_start(lines, lines.size() == static_cast<std::size_t>(st.st_size));
    // The start of the first line, kept at the end of the buffer.
    std::memmove(buf.data() + size - from, window_start, from);
    count(work().moved, from);
    held = from;
  }
}

// A marker is matched exactly; the bytes it is found by are taken from its
// value, since every line has a "type".
FoldedScanner marker_scanner(std::string_view marker) {
  static constexpr std::size_t after_key = std::string_view("\"type\":\"").size();
  return FoldedScanner(marker, true, marker.starts_with("\"type\"") ? after_key : 0);
}

// The members a hit takes from the last line that holds their marker, all
// looked for in one pass from the end.
constexpr std::array<std::pair<std::string_view, const char*>, 4> kLastKinds{{
    {"\"type\":\"custom-title\"", "customTitle"},
    {"\"type\":\"ai-title\"", "aiTitle"},
    {"\"type\":\"summary\"", "summary"},
    {"\"timestamp\":\"", "timestamp"},
}};

// The lines of one transcript parsed while its hit is made: the line that
// held the needle is often also the one the title, folder or time come
// from, and a pasted image makes it hundreds of MB, so it is parsed once.
// A long line's long strings stay in the scans' buffer, decoded where they
// stand (text_of gives them); when a later scan reads the line anew, they
// are decoded again there, without parsing the line again.
class Parsed {
 public:
  // `marks_of`: the scanners whose finds in a long line the backward pass
  // is told of without reading the line again.
  explicit Parsed(std::span<const FoldedScanner> marks_of) : marks_of_(marks_of) {}

  const json& line(std::string_view text, std::uint64_t offset) {
    if (text.size() < kLongLine) {
      short_ = parse_line(text);
      return short_;
    }
    // While held, the known line stays: another long line is read aside.
    return read(held_ && !known_.is(text, offset) ? other_ : known_, text, offset);
  }

  // A string of a line's value: where it stands for a long one.
  std::string_view text_of(const json& v) const {
    return known_.line.left(v) ? known_.line.text_of(v) : other_.line.text_of(v);
  }

  // The last long line read while not held: where it is, and its value.
  // The members the backward pass takes from it are its own copies.
  const std::optional<Known>& known() const { return known_.known; }
  const json& known_value() const { return known_.line.value(); }
  void hold(bool held) { held_ = held; }

 private:
  struct Slot {
    std::optional<Known> known;
    json_read::InPlace line;
    std::uint64_t pass = 0;  // the scan whose copy of the line its long strings are in
    const char* at = nullptr;
    bool is(std::string_view text, std::uint64_t offset) const {
      return known && offset == known->offset && text.size() == known->size;
    }
  };

  const json& read(Slot& slot, std::string_view text, std::uint64_t offset) {
    if (slot.is(text, offset)) {
      // The same copy (a line found by two scanners) is decoded already.
      if (slot.pass == scan_pass && slot.at == text.data()) return slot.line.value();
      if (slot.line.again(writable(text))) {
        slot.pass = scan_pass;
        slot.at = text.data();
        return slot.line.value();
      }
    }
    slot.line = json_read::InPlace();  // the last line's memory goes before the next is built
    unsigned marks = 0;
    slot.line = read_long(text, [&](std::span<const json_read::InPlace::Left> strings) {
      marks = marks_in(text, marks_of_, strings);  // before the read rewrites the line
    });
    for (const auto& kind : kLastKinds) slot.line.keep(kind.second);
    slot.known = Known{offset, text.size(), marks};
    slot.pass = scan_pass;
    slot.at = text.data();
    return slot.line.value();
  }

  static json_read::InPlace read_long(std::string_view text, const json_read::InPlace::BeforeRewrite& before) {
    const auto bytes = writable(text);
    if (bytes.empty()) {
      before({});
      return json_read::InPlace(parse_line(text));
    }
    count(work().parsed, text.size());
    json_read::InPlace in(bytes, readable(text), kLongString, before);
    // As parse_line: a line that does not parse is read again with its
    // UTF-8 mended, unless it was read far enough to know that it is sound.
    if (!in.value().is_discarded() || in.rewrote() || util::valid_utf8(text)) return in;
    return json_read::InPlace(json_read::parse_or_discard(proc::lossy_utf8(text)));
  }

  std::span<const FoldedScanner> marks_of_;
  Slot known_, other_;
  bool held_ = false;
  json short_;
};

std::span<const FoldedScanner> last_scanners() {
  static const std::array<FoldedScanner, 4> scans{
      marker_scanner(kLastKinds[0].first), marker_scanner(kLastKinds[1].first), marker_scanner(kLastKinds[2].first),
      marker_scanner(kLastKinds[3].first)};
  return scans;
}

// The searchable texts of a line, each string read through `text_of` (a
// long one may stand elsewhere).
template <class F>
std::vector<std::string_view> texts_of(const json& line, F text_of) {
  std::vector<std::string_view> out;
  const auto& type = member(line, "type");
  const bool user = is_text(type, "user");
  if (!user && !is_text(type, "assistant")) return out;
  if (member(line, "isMeta") == json(true) || member(line, "isCompactSummary") == json(true)) return out;
  const auto& content = member(member(line, "message"), "content");
  if (content.is_string()) {
    out.push_back(text_of(content));
  } else if (content.is_array()) {
    for (const auto& item : content)
      if (is_text(member(item, "type"), "text") && member(item, "text").is_string())
        out.push_back(text_of(member(item, "text")));
  }
  if (user)
    std::erase_if(out, [](std::string_view t) {
      const auto s = util::trim_space(t);
      for (std::string_view m : {"<command-", "<local-command", "<system-reminder", "<task-notification"})
        if (s.starts_with(m)) return true;
      return false;
    });
  return out;
}

// `hit` without holding the file: each member from the lines that hold its
// marker, read forwards or backwards as the member's rule asks. The same
// rules as `hit` over the whole text; only a transcript too large to hold
// makes the difference. The title lines of every kind and the last time
// are looked for in one pass from the end: a kind is no longer looked for
// once its last line, or that of a kind that goes before it, is in, and the
// pass ends once the last custom title and the last time are (without a
// custom title it runs to the file's start, for the custom title alone);
// the folder, and the first user text when there is no title, in passes
// from the start that end at their line.
Hit streamed_hit(const fs::path& path, std::int64_t modified_ms, std::string snippet, Parsed& parsed) {
  constexpr std::size_t kTime = 3;
  std::array<std::optional<std::string>, 4> last;
  unsigned wanted = (1u << kLastKinds.size()) - 1;
  // The title from the first user line with text, and the folder from the
  // first line that names one: both from the file's start, which the
  // backward pass has read already when it found no title of its own.
  std::optional<std::string> first_user, first_cwd;
  bool user_known = false, cwd_known = false;
  const auto user_scan = marker_scanner("\"type\":\"user\"");
  const auto cwd_scan = marker_scanner("\"cwd\":\"");
  const auto take_user = [&](std::string_view text, std::uint64_t offset) {
    const auto& line = parsed.line(text, offset);
    if (line.is_discarded() || !is_text(member(line, "type"), "user")) return false;
    auto t = texts_of(line, [&](const json& v) { return parsed.text_of(v); });
    if (t.empty()) return false;
    first_user = std::string(t.front());
    return true;
  };
  const auto take_cwd = [&](std::string_view text, std::uint64_t offset) {
    const auto& line = parsed.line(text, offset);
    if (line.is_discarded()) return false;
    const auto& v = member(line, "cwd");
    if (!v.is_string()) return false;
    first_cwd = std::string(parsed.text_of(v));
    return true;
  };
  parsed.hold(true);
  scan_lines_back(
      path, last_scanners(), wanted,
      [&](std::optional<std::string_view> text, std::size_t kind, std::uint64_t offset) {
        // No text: the long line already parsed, not read again (its
        // members taken here are copies of their own).
        const auto& line = text ? parsed.line(*text, offset) : parsed.known_value();
        if (line.is_discarded()) return false;
        const auto& v = member(line, kLastKinds[kind].second);
        if (!v.is_string()) return false;
        last[kind] = std::string(parsed.text_of(v));
        // A title of one kind makes those of the kinds after it of no use.
        for (std::size_t k = kind; k < (kind < kTime ? kTime : kind + 1); ++k) wanted &= ~(1u << k);
        return false;
      },
      parsed.known(),
      [&](std::string_view lines, bool whole) {
        // A long line is left to the forward scans, which hold it as theirs.
        if (lines.size() >= kLongLine) return;
        user_known = each_line_with(lines, user_scan, 0, 0, take_user) || whole;
        cwd_known = each_line_with(lines, cwd_scan, 0, 0, take_cwd) || whole;
      });
  parsed.hold(false);
  Hit h;
  h.session_id = path.stem().string();
  h.snippet = std::move(snippet);
  h.modified_ms = modified_ms;
  h.last_ts = std::move(last[kTime]);
  std::optional<std::string> title;
  for (std::size_t kind = 0; kind < kTime && !title; ++kind) title = std::move(last[kind]);
  if (!title) {
    if (!user_known) scan_lines(path, user_scan, take_user);
    title = std::move(first_user);
  }
  h.title = title ? util::clip(collapse(*title), 90) : "";
  if (!cwd_known) scan_lines(path, cwd_scan, take_cwd);
  h.cwd = first_cwd.value_or("");
  return h;
}

// One transcript's hit for the query, if any.
std::optional<Hit> search_one(const fs::path& path, std::int64_t modified_ms, std::string_view needle,
                              std::string_view raw, const std::map<std::string, std::string>& titles) {
  Parsed parsed(last_scanners());
  const auto id = path.stem().string();
  if (!titles.empty())
    if (auto t = titles.find(id); t != titles.end() && folded_contains(t->second, needle)) {
      if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
      return streamed_hit(path, modified_ms, "", parsed);
    }
  const FoldedScanner scan(raw);
  std::optional<std::string> found;
  const auto seen = scan_lines(path, scan, [&](std::string_view text, std::uint64_t offset) {
    const auto& line = parsed.line(text, offset);
    if (line.is_discarded()) return false;
    for (const auto& t : texts_of(line, [&](const json& v) { return parsed.text_of(v); }))
      if ((found = snippet(t, needle))) return true;
    return false;
  });
  if (found) return streamed_hit(path, modified_ms, std::move(*found), parsed);
  if (seen != true) return std::nullopt;
  // The needle is only outside the conversation: the session counts when
  // its title holds it.
  auto h = streamed_hit(path, modified_ms, "", parsed);
  if (!folded_contains(h.title, needle)) return std::nullopt;
  return h;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

ScanWork scan_work() {
  const auto& w = work();
  return {w.searched.load(), w.moved.load(), w.parsed.load(), w.kept.load()};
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
      const auto ms = files::mtime_ms(p);
      if (!ms) continue;
      out.emplace_back(p, *ms);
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
  return line_bounds_past(text, pos, 0);
}

std::vector<std::string_view> texts(const json& line) {
  return texts_of(line, [](const json& v) { return std::string_view(v.get_ref<const std::string&>()); });
}

std::string collapse(std::string_view text) {
  return proc::squash(text);
}

namespace {

// The snippet of the collapsed text (or of a piece of it from a word's
// first character on) around the match at pos; `more` when the collapsed
// text goes on past the piece.
std::string cut(std::string_view flat, std::size_t pos, bool more) {
  // Sixty characters back from the match; whether there is one more.
  std::size_t from = pos, back = 0, sixtieth = 0;
  while (from > 0 && back <= 60)
    if (lead(flat[--from]) && ++back == 60) sixtieth = from;
  const bool more_before = back > 60;
  from = back >= 60 ? sixtieth : offset_of_char(flat, 0);
  const std::size_t to = from + offset_of_char(flat.substr(from), 160);
  std::string out;
  if (more_before) out += "\xE2\x80\xA6";
  out.append(flat.substr(from, to - from));
  if (to < flat.size() || more) out += "\xE2\x80\xA6";
  return out;
}

// The snippet of a long text without collapsing it whole: the first match
// is looked for in the text itself, where each blank of the query (which
// is collapsed) stands for a run of white space, and only the stretch
// around it is collapsed: from the 61st character back that is not white
// space (or the start) to the 161st after the match (or the end). Its
// collapse is the same stretch of the whole text's collapse, since it
// starts and ends with such a character, and long enough both ways for
// the cut.
std::optional<std::string> snippet_around(std::string_view text, std::string_view query) {
  const auto blank = query.find(' ');
  const auto head = query.substr(0, blank);
  const FoldedScanner scan(head);
  const auto next_char = [&](std::size_t i) {
    for (++i; i < text.size() && !lead(text[i]);) ++i;
    return i;
  };
  // Where the match at `at` ends, if the rest of the query follows.
  const auto rest_at = [&](std::size_t at) -> std::optional<std::size_t> {
    std::size_t i = at + head.size();
    for (std::size_t q = blank; q != std::string_view::npos && q < query.size();) {
      if (i >= text.size() || util::space_at(text, i) == 0) return std::nullopt;
      while (i < text.size())
        if (const auto n = util::space_at(text, i))
          i += n;
        else
          break;
      const auto word_end = std::min(query.find(' ', q + 1), query.size());
      for (std::size_t k = q + 1; k < word_end; ++k, ++i) {
        if (i >= text.size()) return std::nullopt;
        const auto want = static_cast<unsigned char>(query[k]);
        const unsigned char bit = want >= 'a' && want <= 'z' ? 0x20 : 0;
        if ((static_cast<unsigned char>(text[i]) | bit) != want) return std::nullopt;
      }
      q = word_end;
    }
    return i;
  };
  std::size_t at = scan.find(text, 0);
  std::optional<std::size_t> end;
  for (; at != std::string_view::npos; at = scan.find(text, at + 1))
    if ((end = rest_at(at))) break;
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at;
  for (std::size_t seen = 0; start > 0 && seen < 61;) {
    do --start;
    while (start > 0 && !lead(text[start]));
    if (util::space_at(text, start) == 0) ++seen;
  }
  std::size_t stop = *end;
  for (std::size_t seen = 0; stop < text.size() && seen < 161;) {
    if (const auto n = util::space_at(text, stop)) {
      stop += n;
      continue;
    }
    ++seen;
    stop = next_char(stop);
  }
  const auto flat = collapse(text.substr(start, stop - start));
  const auto pos = FoldedScanner(query).find(flat, 0);
  if (pos == std::string_view::npos) return std::nullopt;  // cannot be: the match is within
  // Whether anything but white space follows the stretch.
  bool more = false;
  for (std::size_t i = stop; i < text.size() && !more;)
    if (const auto n = util::space_at(text, i))
      i += n;
    else
      more = true;
  return cut(flat, pos, more);
}

}  // namespace

std::optional<std::string> snippet(std::string_view text, std::string_view folded_query, std::size_t long_from) {
  // A long text (a pasted file) is cut around its match; the whole of a
  // short one is collapsed.
  if (text.size() >= long_from && !folded_query.empty() && collapse(folded_query) == folded_query)
    return snippet_around(text, folded_query);
  const auto flat = collapse(text);
  const auto pos = folded_query.empty() ? 0 : FoldedScanner(folded_query).find(flat, 0);
  if (pos == std::string_view::npos) return std::nullopt;
  return cut(flat, pos, false);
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
      title = std::string(t.front());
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

std::optional<Hit> read_hit(const fs::path& path, std::int64_t modified_ms) {
  try {
    const auto text = read(path);
    if (!text) return std::nullopt;
    return hit(path, modified_ms, *text, "");
  } catch (const std::bad_alloc&) {
    note_too_large(path);
    return std::nullopt;
  }
}

std::vector<Hit> recent(const fs::path& folder, std::optional<std::size_t> count) {
  std::vector<Hit> out;
  for (const auto& [path, ms] : sessions(folder)) {
    if (count && out.size() >= *count) break;
    auto h = read_hit(path, ms);
    if (h && !h->title.empty()) out.push_back(std::move(*h));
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
  // A transcript whose scan ran out of memory: it may have been crowded out
  // by the ones scanned beside it, so it is tried again alone at the end.
  std::vector<char> starved(all.size(), 0);
  std::atomic<std::size_t> next{0}, hits{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (;;) {
        if (hits.load() >= limit) return;
        const auto i = next.fetch_add(1);
        if (i >= all.size()) return;
        try {
          found[i] = search_one(all[i].first, all[i].second, needle, raw, titles);
        } catch (const std::bad_alloc&) {
          starved[i] = 1;
        }
        if (found[i]) hits.fetch_add(1);
      }
    } catch (...) {
      std::lock_guard lock(failed_lock);
      failed = std::current_exception();
      next = all.size();
    }
  };
  const auto n = std::clamp<unsigned>(runtime::cores(), 1, 8);
  {
    std::vector<std::jthread> pool;
    try {
      for (unsigned k = 1; k < n; ++k) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No room for another thread: the ones started share the work.
    }
    work();
  }
  drop_long_buffer();
  if (failed) std::rethrow_exception(failed);
  // Alone, a transcript still too large to hold is skipped as an
  // unreadable one. One that cannot rank among the first `limit` hits is
  // not tried.
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < all.size() && ahead < limit; ++i) {
    if (starved[i]) {
      try {
        found[i] = search_one(all[i].first, all[i].second, needle, raw, titles);
      } catch (const std::bad_alloc&) {
        note_too_large(all[i].first);
      }
      drop_long_buffer();
    }
    if (found[i]) ++ahead;
  }
  std::vector<Hit> out;
  for (auto& f : found) {
    if (out.size() >= limit) break;
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

runtime::task<http::Reply> get_search(http::Request& req) {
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
    // A search that held a long line gives its memory back.
    if (held_long_line.exchange(false)) runtime::release_memory_soon();
    co_return http::Reply::json(out);
  } catch (const std::exception& e) {
    co_return http::err500(e);
  }
}

}  // namespace corvantis::history
