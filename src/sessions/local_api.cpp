/*
 * Answers two read-only dashboard requests: which live sessions hold an open question, and how one
 * session's transcript ends. The events route checks the id, finds the transcript, reads its tail
 * as raw bytes and turns those into slimmed JSON turns, with the file work in one blocking job.
 * Nothing is kept here between requests.
 */
#include "sessions/local_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.hpp"
#include "platform/proc.hpp"
#include "sessions/registry.hpp"
#include "sessions/transcript.hpp"

namespace corvantis::local_api {
namespace {

using nlohmann::json;

constexpr std::int64_t kEventsWindow = 3 * 1024 * 1024;
constexpr std::size_t kMaxTurns = 200;

struct Window {
  std::string bytes;
  bool cut = false;
};

// The last 3 MiB of the transcript, or the error's text.
std::expected<Window, std::string> read_window(const std::string& path) {
  const auto file = files::open_read(path.c_str());
  const int fd = file.get();
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  Window w;
  // A 4 MiB transcript is read from offset 1 MiB and marked cut; one of exactly 3 MiB is read
  // whole.
  w.cut = st.st_size > kEventsWindow;
  if (::lseek(fd, w.cut ? st.st_size - kEventsWindow : 0, SEEK_SET) < 0)
    return std::unexpected(std::string(std::strerror(errno)));
  w.bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kEventsWindow)));
  char buf[65536];
  for (;;) {
    // Reads to the end of the file, not to the size seen above, so lines the agent appends
    // meanwhile are included.
    auto got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    w.bytes.append(buf, static_cast<std::size_t>(got));
  }
  return w;
}

// A cut window can begin inside a line or even inside a character, hence the lossy decoding and
// the flag passed along with it.
json events_of(const Window& w) {
  std::vector<json> turns;
  for (auto& line : transcript::tail_jsonl(proc::lossy_utf8(w.bytes), w.cut))
    if (auto t = transcript::as_turn(std::move(line))) turns.push_back(std::move(*t));
  // The newest turns win: of 250, the first 50 are skipped and only the rest are slimmed.
  const std::size_t skip = turns.size() > kMaxTurns ? turns.size() - kMaxTurns : 0;
  json out = json::array();
  for (std::size_t i = skip; i < turns.size(); ++i) {
    transcript::slim(turns[i]);
    out.push_back(std::move(turns[i]));
  }
  return out;
}

}  // namespace

// The id goes on to a transcript lookup, and with "/" and "." refused it cannot carry a path step.
bool valid_local_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// registry::live turns a failed listing into an empty one, so the reply is then an empty array,
// not an error.
runtime::task<http::Reply> get_local_asks(http::Request&) {
  const auto sessions = co_await registry::live();
  json out = json::array();
  using registry::LocalSession;
  for (const auto& s : sessions) {
    if (!s.ask) continue;
    // The listing's values, whatever their type.
    out.push_back(json{{"ask", *s.ask},
                       {"id", record::raw(s, &LocalSession::id)},
                       {"name", record::raw(s, &LocalSession::name)},
                       {"updated", record::raw(s, &LocalSession::updated)}});
  }
  co_return http::Reply::json(out);
}

runtime::task<http::Reply> get_local_events(http::Request& req) {
  const std::string id = req.param("id");
  if (!valid_local_id(id)) co_return http::bad("bad session id");
  // Capturing `id` by reference holds because this coroutine's frame keeps it until the awaited
  // job is done.
  co_return co_await runtime::blocking([&id]() -> http::Reply {
    const auto path = transcript::transcript_of(id);
    if (!path) return http::Reply::text(404, "no transcript yet");
    auto window = read_window(path->string());
    if (!window) return http::err500(window.error());
    json events = events_of(*window);
    // Asked separately from the transcript: an ended session still shows its turns, with `live`
    // false.
    const bool live = registry::local_entry(id).has_value();
    return http::Reply::json(json{{"events", std::move(events)}, {"live", live}});
  });
}

}  // namespace corvantis::local_api
