/*
 * Keeps a Node bridge process running while WhatsApp is switched on, and talks to it in lines of
 * JSON over its input and output. run starts a child and hands it to supervise, which feeds each
 * output line to on_event; send writes a command and waits until a line with its request number
 * comes back through answer. say labels a text, sends it and records the outcome in the log, which
 * one background writer saves. Link, waiters, input and log each have their own lock in the bound
 * State, so bind must come first. get_wa joins them into one reply.
 */
#include "services/whatsapp.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "sessions/registry.hpp"

namespace corvantis::whatsapp {
namespace asio = boost::asio;
using nlohmann::json;
using util::member;

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, std::string>;

// Entries kept in memory and on disk; a summary shows the last kShowLog of them.
constexpr std::size_t kKeepLog = 300;
constexpr std::size_t kShowLog = 200;
constexpr std::int64_t kDayMs = 86'400'000;
// An outage must last longer than this (five minutes) before the phone is told that the link is
// back.
constexpr std::int64_t kBackOnlineMs = 300'000;
// A bridge line longer than this is a broken bridge, not a message.
constexpr std::size_t kMaxLine = 1 << 20;
// One text to the phone; with its JSON framing a command line stays within
// what a pipe holds, so a bridge that reads slowly still takes whole lines.
constexpr std::size_t kMaxBridgeText = 16'000;

using Link = State::Link;
using Answer = State::Answer;
using Pending = State::Pending;
using Stdin = State::Input;
using Log = State::Log;

bound::Bound<State> bound_state;

Link& link() {
  return bound_state->link;
}
Pending& pending() {
  return bound_state->pending;
}

// Request numbers start at 1, so 0 can stand for an event that names no request: no waiter is ever
// stored under it at the start of the count.
std::atomic<std::uint64_t> REQ{1};

Stdin& stdin_box() {
  return bound_state->input;
}
Log& the_log() {
  return bound_state->log;
}

// The caller holds l.mu. The file is read once, and again after bind's hook has cleared loaded.
void load_locked(Log& l) {
  if (l.loaded) return;
  l.entries = files::read_json<std::vector<json>>(log_path());
  l.loaded = true;
}

// Saves the log until no change is left. At most one writer runs, since record submits it only
// when writing was false. The entries are copied under the lock and written outside it, so record
// never waits for the disk.
void write_log() {
  auto& l = the_log();
  for (;;) {
    std::vector<json> copy;
    {
      std::lock_guard g(l.mu);
      // writing is cleared under the same lock that saw dirty false. Were the lock let go in
      // between, a record could set dirty, see a writer still marked as running, and leave its
      // entry unsaved.
      if (!l.dirty) {
        l.writing = false;
        return;
      }
      // Cleared before the write, so an entry added while the file is being written sets it again
      // and causes another round.
      l.dirty = false;
      copy = l.entries;
    }
    const auto bytes = util::dump(json(std::move(copy)));
    const auto path = log_path();
    // Only bytes that reached the local file are mirrored. A failed write is logged and not
    // repeated until another entry is recorded.
    if (auto w = files::write_local(path, bytes); !w)
      logs::line("whatsapp.json: {}", w.error().message());
    else
      store::mirror(path, bytes);
  }
}

// Takes whole numbers from 0 up, whether the JSON holds them as signed or unsigned. Negative
// numbers, fractions and other types give nothing.
std::optional<std::uint64_t> unsigned_of(const json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

std::int64_t int_or_zero(const json& j) {
  return util::as_i64(j).value_or(0);
}

// An absent text becomes JSON null, so the key is still present for the reader.
json opt_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json();
}

// Answers one waiting send, if it still waits.
void answer(std::uint64_t req, Outcome outcome) {
  std::shared_ptr<Answer> waiter;
  {
    auto& p = pending();
    std::lock_guard g(p.mu);
    auto it = p.waiters.find(req);
    if (it == p.waiters.end()) return;
    waiter = std::move(it->second);
    // Taking the waiter out under the lock gives it to one caller alone, so a reply and a stopping
    // bridge can't both answer the same send.
    p.waiters.erase(it);
  }
  // The channel has room for one outcome, so this succeeds even when the sender has not begun to
  // receive yet.
  waiter->try_send(boost::system::error_code{}, std::move(outcome));
}

// For a send that gives up. An answer that comes later finds no entry and is dropped.
void drop_waiter(std::uint64_t req) {
  auto& p = pending();
  std::lock_guard g(p.mu);
  p.waiters.erase(req);
}

void fail_all_pending(const std::string& why) {
  std::map<std::uint64_t, std::shared_ptr<Answer>> all;
  {
    auto& p = pending();
    std::lock_guard g(p.mu);
    // The whole map is taken at once, so the lock is not held while the senders are woken, and
    // sends registered after this belong to the next round.
    all.swap(p.waiters);
  }
  for (auto& [req, waiter] : all) waiter->try_send(boost::system::error_code{}, std::unexpected(why));
}

runtime::task<void> announce_back(std::string text) {
  (void)co_await say(std::move(text), json::object(), "system", std::nullopt, std::nullopt);
}

// Settings that can't be loaded count as off, which also makes supervise end a running bridge.
// Read anew on each call, so a switch takes effect at the next check.
runtime::task<bool> whatsapp_on() {
  co_return co_await runtime::blocking([] {
    auto state = settings::load_state();
    return state && state->whatsapp;
  });
}

// Replaces the bridge's input; the old pipe, if any, is closed.
runtime::task<void> put_stdin(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  auto& box = stdin_box();
  auto held = co_await box.mu.lock();
  if (box.pipe) {
    boost::system::error_code ignored;
    box.pipe->close(ignored);
  }
  box.pipe = std::move(pipe);
}

// Pieces of a version folder's name as numbers; pieces that are not count 0.
std::vector<std::uint32_t> version_key(const std::string& name) {
  // Keys compare number by number, so 9.1 sorts below 10.0, which as text it would not. "20.11.1"
  // gives {20, 11, 1} and "v18.2" gives {0, 2}. A name that isn't UTF-8 gives an empty key, below
  // all others.
  std::vector<std::uint32_t> key;
  if (!util::valid_utf8(name)) return key;
  std::size_t i = 0;
  for (;;) {
    auto j = name.find('.', i);
    auto piece = std::string_view(name).substr(i, j == std::string::npos ? std::string::npos : j - i);
    std::uint32_t v = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      // Tests for overflow before v * 10 + c is computed: with v = 429,496,729 a 5 still fits and
      // a 6 does not. A piece too large counts 0, like one that isn't a number.
      if (c < '0' || c > '9' || v > (UINT32_MAX - static_cast<std::uint32_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    key.push_back(ok ? v : 0);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return key;
}

// False once a send gave up on the bridge's input (it stopped reading): the
// bridge is then ended and started again.
runtime::task<bool> input_intact(std::shared_ptr<asio::posix::stream_descriptor> in) {
  auto& box = stdin_box();
  auto held = co_await box.mu.lock();
  // Compares identity, not state: send empties the box when it gives up, so the pointer no longer
  // matches this bridge's pipe.
  co_return box.pipe == in;
}

// Kills the child (it is told to end at once) and waits until it has.
runtime::task<void> end_child(int pid) {
  ::kill(pid, SIGKILL);
  // waitpid may block, so it runs as a blocking job, and it is tried again when a signal
  // interrupts it. Once it has returned, the pid may belong to another process and must not be
  // signalled again.
  auto reap = [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  co_await runtime::blocking(std::move(reap));
}

// Runs one bridge child from its start to the end of its output, or until
// WhatsApp is switched off; then lets go of it.
runtime::task<void> supervise(child::Piped child) {
  auto ex = co_await asio::this_coro::executor;
  // The descriptors take ownership of the child's two pipe ends. The input is shared because send
  // reaches it through the box while this coroutine keeps it for comparison.
  auto in = std::make_shared<asio::posix::stream_descriptor>(ex, child.in);
  asio::posix::stream_descriptor out(ex, child.out);
  set(Mutation::starting);
  co_await put_stdin(in);

  using namespace asio::experimental::awaitable_operators;
  const std::chrono::milliseconds every(util::env_ms("CORVANTIS_WA_CHECK_MS", 3000));
  bool reaped = false;
  std::string buffer;
  asio::steady_timer tick(ex);
  // The first check is due at once; later ones follow at the set interval.
  auto next = Clock::now();
  for (;;) {
    tick.expires_at(next);
    boost::system::error_code read_ec, tick_ec;
    // Waits for a whole line or the next check, whichever comes first. next is not moved when a
    // line arrives, so a talkative bridge can't put the check off. Errors land in the two codes
    // instead of being thrown.
    auto got = co_await runtime::on_strand(asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                                  asio::redirect_error(asio::use_awaitable, read_ec)) ||
                                           tick.async_wait(asio::redirect_error(asio::use_awaitable, tick_ec)));
    if (got.index() == 0) {
      if (read_ec) break;  // the end of the output, a read error or an endless line
      // n counts the newline, and the buffer may already hold the start of the next line, so only
      // n bytes are erased below.
      const auto n = std::get<0>(got);
      std::string_view line(buffer.data(), n - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line that isn't UTF-8 is treated like a broken stream: the loop ends and the bridge is
      // started anew.
      if (!util::valid_utf8(line)) break;
      on_event(line);
      // line views this buffer, so the erase must come after on_event has finished with it.
      buffer.erase(0, n);
      continue;
    }
    next = Clock::now() + every;
    const bool on = co_await whatsapp_on();
    const bool intact = co_await input_intact(in);
    if (on && intact) continue;
    co_await end_child(child.pid);
    // Keeps the last step from killing and waiting for a pid that is already gone.
    reaped = true;
    break;
  }

  {
    auto& box = stdin_box();
    auto held = co_await box.mu.lock();
    // Cleared only while it is still this child's pipe. When send has closed it, the box is empty
    // already.
    if (box.pipe == in) {
      boost::system::error_code ignored;
      in->close(ignored);
      box.pipe.reset();
    }
  }
  // Comes after the box is emptied: a send that did write has registered its waiter by then and is
  // told here, and a later one fails on the missing pipe instead of waiting for its limit.
  fail_all_pending("bridge stopped");
  set(Mutation::stopped);
  // Serves two ends: a pause before the next start, and time for a child that saw its input close
  // to exit by itself.
  co_await runtime::sleep(std::chrono::milliseconds(util::env_ms("CORVANTIS_WA_RESTART_MS", 3000)));
  if (!reaped) {
    // Its input is closed, so a bridge that works has ended by now; one that
    // has not is ended here.
    co_await end_child(child.pid);
  }
}

}  // namespace

// The hook is registered once per process however often bind is called, and it finds the log
// through bound_state at the time it runs. Clearing loaded makes the next use of the log read the
// pulled file.
void bind(State& state) {
  bound_state.bind(state);
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    store::on_pulled("whatsapp.json", [] {
      auto& log = the_log();
      std::lock_guard g(log.mu);
      log.loaded = false;
    });
  });
}

// Applies one change of the link's state under its lock. text is used only by the two changes that
// carry an error message.
void set(Mutation m, std::string_view text) {
  auto& l = link();
  std::lock_guard g(l.mu);
  auto& w = l.wa;
  switch (m) {
    case Mutation::off:
      w.state = "off";
      w.qr.reset();
      break;
    case Mutation::error:
      w.state = "error";
      w.error = fmt::format("can't start node: {} (run `npm ci` in whatsapp/ to install the bridge's packages)", text);
      break;
    case Mutation::starting:
      w.state = "starting";
      w.started = util::now_ms();
      // A new start wipes the old error, so what is shown afterwards belongs to this run of the
      // bridge.
      w.error.reset();
      break;
    case Mutation::stopped:
      w.state = "stopped";
      w.qr.reset();
      ++w.restarts;
      // Stamped only when the link was opened after the last loss. A drop already noted by
      // on_event keeps its earlier time, and a bridge that never opened gets none, so the outage
      // is measured from its true start.
      if (w.lost < w.opened) w.lost = util::now_ms();
      break;
    case Mutation::orchestrator_launched:
      w.orchestrator_launch = util::now_ms();
      break;
    case Mutation::orchestrator_failed:
      w.error = fmt::format("couldn't start the orchestrator: {}", text);
      break;
  }
}

// Returns a copy taken under the lock, so its fields belong to one moment.
Wa link_state() {
  auto& l = link();
  std::lock_guard g(l.mu);
  return l.wa;
}

std::filesystem::path log_path() {
  return util::home() / ".corvantis" / "whatsapp.json";
}

// A set CORVANTIS_NODE is used as it is, unchecked. Otherwise the highest version folder that
// holds bin/node wins, and with no such folder the bare name is left for the start to resolve.
std::string node_bin() {
  if (const char* v = std::getenv("CORVANTIS_NODE")) return v;
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto dir = util::home() / ".asdf" / "installs" / "nodejs";
  std::optional<fs::path> best;
  std::vector<std::uint32_t> best_key;
  fs::directory_iterator it(dir, ec), end;
  // A missing folder sets ec, so the loop is skipped; an error while listing ends it with the best
  // found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto node = it->path() / "bin" / "node";
    std::error_code exists_ec;
    if (!fs::exists(node, exists_ec)) continue;
    auto key = version_key(it->path().filename().string());
    // Equal keys: the one listed last wins.
    if (!best || !(key < best_key)) {
      best = node;
      best_key = std::move(key);
    }
  }
  if (best) return best->string();
  return "node";
}

// Minutes are cut, not rounded: 3,900,000 ms gives "1h 5m" and 59,999 ms gives "0m".
std::string duration_text(std::int64_t d) {
  if (d >= 3'600'000) return fmt::format("{}h {}m", d / 3'600'000, (d / 60'000) % 60);
  return fmt::format("{}m", d / 60'000);
}

// Handles one line from the bridge. Lines that aren't a JSON object with a known word in ev are
// ignored, so they don't stop the bridge. line is needed only during the call.
void on_event(std::string_view line) {
  const auto ev = json_read::parse_or_discard(line);
  if (!ev.is_object()) return;
  const auto& kind = member(ev, "ev");
  if (!kind.is_string()) return;
  const auto& word = kind.get_ref<const std::string&>();
  if (word == "in") {
    arrived(ev);
    return;
  }
  if (word == "sent" || word == "error") {
    const auto req = unsigned_of(member(ev, "req")).value_or(0);
    const auto& id = member(ev, "id");
    const auto& error = member(ev, "error");
    // The id decides, not the event's word: with a text id the send succeeded, and without one it
    // failed with the given error or a general text.
    if (id.is_string())
      answer(req, id.get<std::string>());
    else
      answer(req, std::unexpected(util::text_of(error).value_or("send failed")));
    return;
  }
  if (word != "status") return;
  const auto& st = member(ev, "state");
  const std::string next = util::text_or_empty(st);
  // Filled in under the lock and acted on after it is released, so the notice is not started while
  // the link is locked.
  std::optional<std::int64_t> back;
  {
    auto& l = link();
    std::lock_guard g(l.mu);
    auto& w = l.wa;
    const auto now = util::now_ms();
    if (next == "open") {
      // Must be worked out before the state is overwritten. With lost six minutes ago the notice
      // is sent; at 300,000 ms or less, or with lost still 0, it is not.
      if (w.lost > 0 && now - w.lost > util::env_ms("CORVANTIS_WA_BACK_ONLINE_MS", kBackOnlineMs)) back = now - w.lost;
      w.opened = now;
      const auto& me = member(ev, "me");
      w.me = util::text_of(me);
      w.qr.reset();
      w.error.reset();
    } else {
      // Only the step away from "open" marks the loss; the states that follow during the same
      // outage leave the time alone.
      if (w.state == "open") w.lost = now;
      if (next == "qr") {
        const auto& qr = member(ev, "qr");
        w.qr = util::text_of(qr);
      }
    }
    const auto& error = member(ev, "error");
    // Comes after the reset for "open", so an error sent along with any state is kept.
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) w.error = error.get<std::string>();
    // Set last, because the test for a loss above needs the previous state.
    w.state = next;
  }
  if (back) {
    std::string notice =
        fmt::format("Back online after {}. Catching up on anything you sent meanwhile.", duration_text(*back));
    runtime::spawn(announce_back(std::move(notice)), "whatsapp");
  }
}

// Sends one text and gives the message's id or the reason it failed. A single deadline covers the
// wait for the input's lock, the write and the bridge's answer, so the steps can't add up to more
// than the limit.
runtime::task<Outcome> send(std::string bridge_text, std::optional<std::string> quoted) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(util::env_ms("CORVANTIS_WA_SEND_MS", 20000));
  const auto req = REQ.fetch_add(1);
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Answer>(ex, 1);
  {
    auto& p = pending();
    std::lock_guard g(p.mu);
    // Registered before the command is written, as the answer may arrive before this coroutine
    // goes on. Each way out below must take the entry away again unless answer or fail_all_pending
    // already has.
    p.waiters[req] = waiter;
  }
  json command = {
      {"op", "send"}, {"req", req}, {"text", util::clip(bridge_text, kMaxBridgeText)}, {"quoted", opt_text(quoted)}};
  const auto line = util::dump(command) + "\n";

  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> failed;
  {
    auto& box = stdin_box();
    // Held during the whole write, so the lines of two sends can't mix in the pipe.
    auto held = co_await box.mu.lock();
    if (!box.pipe) {
      failed = "WhatsApp bridge isn't running";
    } else if (Clock::now() >= deadline) {
      failed = "WhatsApp send timed out";
    } else {
      // The write shares the send's limit: a bridge that stopped reading
      // holds nobody past it.
      asio::steady_timer limit(ex, deadline);
      boost::system::error_code write_ec, limit_ec;
      auto wrote = co_await runtime::on_strand(
          asio::async_write(*box.pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, write_ec)) ||
          limit.async_wait(asio::redirect_error(asio::use_awaitable, limit_ec)));
      std::optional<std::string> broken;
      if (wrote.index() == 1)
        broken = "WhatsApp send timed out";
      else if (write_ec)
        broken = write_ec.message();
      else if (std::get<0>(wrote) == 0)
        broken = "write took no bytes";
      if (broken) {
        // Part of a line may have gone out: the stream is no longer in step
        // with the bridge. Closing it ends the bridge, which then restarts.
        boost::system::error_code ignored;
        box.pipe->close(ignored);
        // The empty box is what input_intact notices at the next check, and it makes other sends
        // fail at once until a new bridge is in place.
        box.pipe.reset();
        failed = std::move(broken);
      }
    }
  }
  if (failed) {
    drop_waiter(req);
    co_return std::unexpected(*failed);
  }

  // The input's lock is free by now, so other sends can write while this one waits for its answer.
  asio::steady_timer limit(ex, deadline);
  boost::system::error_code receive_ec, limit_ec;
  auto got = co_await (waiter->async_receive(asio::redirect_error(asio::use_awaitable, receive_ec)) ||
                       limit.async_wait(asio::redirect_error(asio::use_awaitable, limit_ec)));
  if (got.index() == 1) {
    drop_waiter(req);
    co_return std::unexpected(std::string("WhatsApp send timed out"));
  }
  if (receive_ec) co_return std::unexpected(std::string("bridge stopped"));
  co_return std::move(std::get<0>(got));
}

// The phone sees "[who] text", while the log keeps the plain text with who in its own field. The
// entry is recorded whether or not the send worked, so a failed one shows up with its error, and
// the caller still gets that error.
runtime::task<std::expected<json, std::string>> say(std::string text, json extra, std::string kind,
                                                    std::optional<registry::LocalSession> agent,
                                                    std::optional<std::string> quoted) {
  std::string who = "corvantis";
  if (agent) who = label(*agent);
  std::string line = fmt::format("[{}] {}", who, text);
  auto sent = co_await send(std::move(line), std::move(quoted));
  json entry = json::object();
  entry["dir"] = "out";
  entry["kind"] = kind;
  entry["text"] = text;
  entry["agent"] = who;
  entry["sid"] = agent ? record::raw(*agent, &registry::LocalSession::id) : json();
  entry["extra"] = std::move(extra);
  if (sent)
    entry["wa_id"] = *sent;
  else
    entry["error"] = sent.error();
  auto recorded = record(std::move(entry));
  if (!sent) co_return std::unexpected(sent.error());
  co_return recorded;
}

// Adds one entry and returns it with its seq and ts filled in, without waiting for the disk. The
// first use may read the log file under the lock.
json record(json entry) {
  auto& l = the_log();
  bool start_writer = false;
  {
    std::lock_guard g(l.mu);
    load_locked(l);
    // Numbering goes on from the last entry, also after a restart: 41 is followed by 42. An empty
    // log, or a last entry without a usable number, starts at 1.
    std::uint64_t seq = 1;
    if (!l.entries.empty())
      if (auto last = unsigned_of(member(l.entries.back(), "seq"))) seq = *last + 1;
    entry["seq"] = seq;
    entry["ts"] = util::now_ms();
    l.entries.push_back(entry);
    // Drops the oldest entries: with 301 held, one goes.
    if (l.entries.size() > kKeepLog)
      l.entries.erase(l.entries.begin(), l.entries.begin() + static_cast<long>(l.entries.size() - kKeepLog));
    l.dirty = true;
    // Marks the writer as running before the lock is released, so two records at once can't both
    // start one.
    if (!l.writing) start_writer = l.writing = true;
  }
  if (start_writer) runtime::submit(write_log);
  return entry;
}

bool log_written() {
  auto& l = the_log();
  std::lock_guard g(l.mu);
  // Both must be clear: while a write is under way dirty is already false, yet the file is not
  // finished.
  return !l.dirty && !l.writing;
}

std::vector<json> log_copy() {
  auto& l = the_log();
  std::lock_guard g(l.mu);
  load_locked(l);
  return l.entries;
}

// Counts the log by day and by agent and joins it with the live sessions. It works on its
// arguments alone, now included, so equal input gives an equal summary.
Summary summarize(const std::vector<json>& entries, const std::vector<registry::LocalSession>& sessions,
                  std::int64_t now) {
  Summary out;
  std::map<std::string, std::size_t> by_name;
  for (const auto& e : entries) {
    const auto& dir = member(e, "dir");
    // A rolling window of 24 hours, not a calendar day. An entry without a whole-number ts counts
    // as time 0 and so falls outside.
    if (int_or_zero(member(e, "ts")) > now - kDayMs) {
      out.day.in += util::is_text(dir, "in");
      out.day.out += util::is_text(dir, "out");
      out.day.needs += util::is_text(member(e, "kind"), "needs");
      out.day.done += util::is_text(member(e, "kind"), "done");
      out.day.errors += member(e, "error").is_string();
    }
    const auto& agent = member(e, "agent");
    const std::string key = util::text_of(agent).value_or("corvantis");
    // The map holds positions rather than pointers, because push_back may move the threads.
    // Entries without an agent share the "corvantis" thread.
    auto [it, fresh] = by_name.try_emplace(key, out.agents.size());
    if (fresh) out.agents.push_back(Thread{.name = key});
    auto& t = out.agents[it->second];
    // Whatever isn't marked "in" counts as out here, whereas the day's counts need the exact word.
    ++(util::is_text(dir, "in") ? t.in : t.out);
    t.last = member(e, "ts");
    // The latest text sid wins; entries without one leave the earlier sid in place.
    if (member(e, "sid").is_string()) t.sid = member(e, "sid");
  }
  // The listing's values, whatever their type.
  using registry::LocalSession;
  for (const auto& s : sessions) {
    if (!registry::is_orchestrator(s.name)) continue;
    out.orchestrator = {{"id", record::raw(s, &LocalSession::id)},
                        {"status", record::raw(s, &LocalSession::status)},
                        {"doing", record::raw(s, &LocalSession::doing)},
                        {"model", record::raw(s, &LocalSession::model)},
                        {"started", record::raw(s, &LocalSession::started)}};
    break;
  }
  for (auto& t : out.agents) {
    // A thread is live when a session has its sid. The orchestrator's thread also matches by name,
    // so it finds a session whose id differs from the logged one.
    const auto found = std::find_if(sessions.begin(), sessions.end(), [&t](const LocalSession& s) {
      return (t.sid.is_string() && record::raw(s, &LocalSession::id) == t.sid) ||
             (t.name == registry::kOrchestrator && registry::is_orchestrator(s.name));
    });
    t.live = found != sessions.end();
    if (t.live) {
      t.status = record::raw(*found, &LocalSession::status);
      t.doing = record::raw(*found, &LocalSession::doing);
    }
  }
  // Newest first. Equal times keep the order in which the threads first appeared in the log.
  std::stable_sort(out.agents.begin(), out.agents.end(),
                   [](const Thread& a, const Thread& b) { return int_or_zero(a.last) > int_or_zero(b.last); });
  // Starts at the last 200: 300 entries begin at index 100, and 200 or fewer begin at 0.
  for (std::size_t i = entries.size() > kShowLog ? entries.size() - kShowLog : 0; i < entries.size(); ++i)
    out.log.push_back(entries[i]);
  return out;
}

json to_json(const Summary& s) {
  json agents = json::array();
  for (const auto& t : s.agents)
    agents.push_back({{"name", t.name},
                      {"sid", t.sid},
                      {"in", t.in},
                      {"out", t.out},
                      {"last", t.last},
                      {"live", t.live},
                      {"status", t.status},
                      {"doing", t.doing}});
  const auto& d = s.day;
  return {{"orchestrator", s.orchestrator},
          {"day", {{"in", d.in}, {"out", d.out}, {"needs", d.needs}, {"done", d.done}, {"errors", d.errors}}},
          {"agents", std::move(agents)},
          {"log", s.log}};
}

runtime::task<http::Reply> get_wa(http::Request&) {
  const auto sessions = co_await registry::live();
  // Runs as a blocking job because log_copy may have to read the file, or wait for a thread that
  // is reading it.
  const auto entries = co_await runtime::blocking([] { return log_copy(); });
  const bool enabled = co_await whatsapp_on();
  const auto summary = summarize(entries, sessions, util::now_ms());
  const auto w = link_state();
  json reply = {{"enabled", enabled},         {"state", w.state},     {"qr", opt_text(w.qr)}, {"me", opt_text(w.me)},
                {"error", opt_text(w.error)}, {"started", w.started}, {"opened", w.opened},   {"lost", w.lost},
                {"restarts", w.restarts},     {"queued", queued()}};
  // The summary's keys (orchestrator, day, agents, log) differ from those above, so the merge
  // replaces nothing.
  reply.update(to_json(summary));
  co_return http::Reply::json(reply);
}

// Runs without end, one bridge at a time: the next child is started only after supervise has
// reaped the last. The switch is read again before each start.
runtime::task<void> run() {
  runtime::spawn(ticker(), "whatsapp ticker");
  // The log is read once here, off the io threads.
  co_await runtime::blocking([] { (void)log_copy(); });
  const std::chrono::milliseconds off_wait(util::env_ms("CORVANTIS_WA_CHECK_MS", 3000));
  const std::chrono::milliseconds retry(util::env_ms("CORVANTIS_WA_RETRY_MS", 30000));
  for (;;) {
    bool failed = false;
    try {
      const bool on = co_await whatsapp_on();
      if (!on) {
        set(Mutation::off);
        co_await runtime::sleep(off_wait);
        continue;
      }
      child::Spec spec;
      spec.argv = {node_bin(), (util::source_dir() / "whatsapp" / "bridge.mjs").string()};
      spec.new_group = false;
      auto started = co_await runtime::blocking([&spec] { return child::start_piped(spec); });
      if (!started) {
        set(Mutation::error, started.error());
        // A bridge that can't be started waits longer, 30 s by default, than the 3 s between looks
        // at the switch.
        co_await runtime::sleep(retry);
        continue;
      }
      co_await supervise(*started);
    } catch (const std::exception& e) {
      // The supervisor must outlive any one failure.
      logs::line("whatsapp: {}", e.what());
      failed = true;
    }
    // The pause stands outside the handler because co_await is not allowed inside a catch block.
    // It keeps an error that returns at once from spinning the loop.
    if (failed) co_await runtime::sleep(off_wait);
  }
}

}  // namespace corvantis::whatsapp
