#include "core/http/limits.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/request.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"

namespace corvantis::server::detail {
namespace asio = boost::asio;

std::chrono::milliseconds read_timeout() {
  static const auto ms =
      std::chrono::milliseconds(std::max<std::int64_t>(1, util::env_ms("CORVANTIS_HTTP_READ_MS", 10000)));
  return ms;
}

std::size_t body_budget() {
  static const auto bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(1, util::env_ms("CORVANTIS_BODY_MEMORY", 48ll << 20)));
  return bytes;
}

std::chrono::milliseconds body_wait() {
  static const auto ms = std::chrono::milliseconds(util::env_ms("CORVANTIS_BODY_WAIT_MS", 10000));
  return ms;
}

bool Budget::try_take(const Held* who, std::size_t n, std::size_t most) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || !safe(who, n, most)) return false;
  take(who, n, most);
  return true;
}

void Budget::enqueue(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  queue_.push_back(w);
  grant();
}

bool Budget::settle(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  if (w->granted) return true;
  w->gone = true;
  grant();
  return false;
}

void Budget::give(const Held* who, std::size_t n) {
  std::lock_guard lock(mu_);
  used_ -= std::min(n, used_);
  if (const auto it = shares_.find(who); it != shares_.end()) {
    count(who, it->second, false);
    shares_.erase(it);
  }
  grant();
}

bool Budget::done(const Share& s) {
  return std::min(std::max(s.most, s.bytes), body_budget()) <= s.bytes;
}

void Budget::count(const Held* who, const Share& s, bool in) {
  if (!done(s)) {
    if (in)
      growing_.insert(who);
    else
      growing_.erase(who);
  } else if (in) {
    done_bytes_ += s.bytes;
  } else {
    done_bytes_ -= std::min(s.bytes, done_bytes_);
  }
}

std::size_t Budget::used() {
  std::lock_guard lock(mu_);
  return used_;
}

void Budget::take(const Held* who, std::size_t n, std::size_t most) {
  auto& s = shares_[who];
  count(who, s, false);
  s.bytes += n;
  s.most = std::max(most, s.bytes);
  used_ += n;
  count(who, s, true);
}

// Whether `who` may grow by `n` (up to `most` in the end) and every
// growing share still reach its most, one after another.
bool Budget::safe(const Held* who, std::size_t n, std::size_t most) const {
  const auto all = body_budget();
  if (used_ + n > all) return false;
  // Shares that have all they will take (most bodies: small ones take
  // their whole length at once) only hand room on: they need no place in
  // the order, which keeps this short however many bodies are in flight.
  std::vector<std::pair<std::size_t, std::size_t>> needs;  // still to take, held
  auto free = all - used_ - n + done_bytes_;
  auto add = [&](std::size_t bytes, std::size_t top) {
    top = std::min(std::max(top, bytes), all);
    if (top <= bytes)
      free += bytes;
    else
      needs.emplace_back(top - bytes, bytes);
  };
  // The shares that are done hand their room on (done_bytes_); `who`'s own
  // is counted as it would be after the step.
  const auto mine = shares_.find(who);
  if (mine != shares_.end() && done(mine->second)) free -= mine->second.bytes;
  add(mine != shares_.end() ? mine->second.bytes + n : n, most);
  for (const auto* h : growing_)
    if (h != who) {
      const auto& s = shares_.at(h);
      add(s.bytes, s.most);
    }
  std::sort(needs.begin(), needs.end());
  for (const auto& [need, held] : needs) {
    if (need > free) return false;
    free += held;
  }
  return true;
}

void Budget::grant() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    auto& w = *it;
    if (w->gone) {
      it = queue_.erase(it);
      continue;
    }
    if (!safe(w->who, w->bytes, w->most)) {
      ++it;
      continue;
    }
    take(w->who, w->bytes, w->most);
    w->granted = true;
    w->wake();
    it = queue_.erase(it);
  }
}

namespace {

Budget& budget() {
  return state().bodies;
}

}  // namespace

asio::awaitable<bool> Held::grow(std::size_t total, std::size_t most) {
  total = std::min(total, body_budget());
  if (total <= bytes_) co_return true;
  const auto more = total - bytes_;
  if (budget().try_take(this, more, most)) {
    bytes_ = total;
    co_return true;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, body_wait());
  auto w = std::make_shared<Budget::Waiter>();
  w->who = this;
  w->bytes = more;
  w->most = most;
  // Runs under the budget's lock on whichever thread freed the room: the
  // timer is only touched on its own executor.
  w->wake = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  budget().enqueue(w);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!budget().settle(w)) co_return false;
  bytes_ = total;
  co_return true;
}

bool Held::try_grow(std::size_t total, std::size_t most) {
  total = std::min(total, body_budget());
  if (total <= bytes_) return true;
  if (!budget().try_take(this, total - bytes_, most)) return false;
  bytes_ = total;
  return true;
}

asio::awaitable<bool> Held::ahead(std::size_t have, std::size_t most) {
  // Half a step left at least: enough for the next read, so that a body
  // moving along asks the budget once per step, not once per read.
  if (bytes_ >= std::min(most, have + kBodyStep / 2)) co_return true;
  co_return co_await grow(std::min(most, have + kBodyStep), most);
}

void Held::release() {
  if (!bytes_) return;
  budget().give(this, bytes_);
  // A large body's memory is handed back to the system soon after it is
  // freed, as after any large request.
  if (bytes_ >= kBodyStep) runtime::release_memory_soon();
  bytes_ = 0;
}

double min_rate() {
  static const auto rate =
      static_cast<double>(std::max<std::int64_t>(0, util::env_ms("CORVANTIS_HTTP_MIN_RATE", 1024)));
  return rate;
}

std::chrono::milliseconds grace() {
  static const auto ms =
      std::chrono::milliseconds(std::max<std::int64_t>(0, util::env_ms("CORVANTIS_HTTP_GRACE_MS", 2000)));
  return ms;
}

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connections closed, since the most were open, after which their memory is
// handed back.
constexpr std::size_t kTrimAfter = 256;

Registry& registry() {
  return state().connections;
}

}  // namespace

namespace {

// The pace is an average that forgets at this rate: bytes of the last few
// seconds count, older ones fade, so a body sent fast at first and then a
// byte at a time soon counts as slow.
constexpr double kPaceSeconds = 5.0;

double decayed(double pace, std::int64_t from, std::int64_t to) {
  if (to <= from) return pace;
  return pace * std::exp(-static_cast<double>(to - from) / 1e9 / kPaceSeconds);
}

}  // namespace

void enter(Life* life, Phase phase) {
  if (!life || life->phase.load(std::memory_order_relaxed) == phase) return;
  const auto now = now_ns();
  life->since.store(now, std::memory_order_relaxed);
  life->moved.store(now, std::memory_order_relaxed);
  life->pace.store(0, std::memory_order_relaxed);
  life->phase.store(phase, std::memory_order_relaxed);
}

void moved(Life* life, std::size_t bytes) {
  if (!life || bytes == 0) return;
  const auto now = now_ns();
  const auto pace =
      decayed(life->pace.load(std::memory_order_relaxed), life->moved.load(std::memory_order_relaxed), now);
  life->pace.store(pace + static_cast<double>(bytes) / kPaceSeconds, std::memory_order_relaxed);
  life->moved.store(now, std::memory_order_relaxed);
}

void set_connection_cap() {
  rlimit lim{};
  std::size_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      auto want = lim;
      want.rlim_cur = lim.rlim_max;
      // Some systems refuse an unlimited soft limit; their own ceiling then.
      if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
#ifdef OPEN_MAX
        want.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
        ::setrlimit(RLIMIT_NOFILE, &want);
#endif
      }
      ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    fds = lim.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<std::size_t>(lim.rlim_cur);
  }
  // A quarter of the descriptors, and at least 256, stay for the server's
  // own files, pipes, children and outside requests.
  const std::size_t reserve = std::max<std::size_t>(256, fds / 4);
  std::size_t cap = fds > reserve + 16 ? fds - reserve : 16;
  if (auto v = util::env_ms("CORVANTIS_MAX_CONNECTIONS", 0); v > 0) cap = std::min(cap, static_cast<std::size_t>(v));
  std::lock_guard lock(registry().mu);
  registry().cap = cap;
}

std::size_t connection_cap() {
  std::lock_guard lock(registry().mu);
  return registry().cap;
}

namespace {

// How good a victim a connection is: a higher rank first, then a lower key.
enum Rank { none, fresh, slowest, slow, idle };
struct Ranked {
  Rank rank = none;
  double key = 0;
};
bool better(const Ranked& a, const Ranked& b) {
  return a.rank > b.rank || (a.rank == b.rank && a.key < b.key);
}

// The one idle longest; else, of the heads, bodies and replies past their
// grace, the slowest below the floor; else the slowest body or reply; else
// the one idle longest of those idle for less than their grace. A working
// connection or one holding a request within the held-request bound is
// never chosen: it has all it needs and is waiting for something else.
Ranked rank_of(const Life& l, std::int64_t now, std::int64_t young) {
  if (l.evicting || l.gone || l.holds.load(std::memory_order_relaxed) > 0) return {};
  const auto phase = l.phase.load(std::memory_order_relaxed);
  const auto since = l.since.load(std::memory_order_relaxed);
  if (phase == Phase::idle) {
    // One idle for less than its grace is most likely a client about to
    // send its request (a new one, or the next on a kept connection): it
    // goes last, or a flood of new connections would close every client
    // before its first bytes are read.
    return {now - since >= young ? idle : fresh, static_cast<double>(since)};
  }
  if (phase == Phase::head || phase == Phase::body || phase == Phase::reply) {
    const double key = decayed(l.pace.load(std::memory_order_relaxed), l.moved.load(std::memory_order_relaxed), now);
    if (now - since >= young && key < min_rate()) return {slow, key};
    if (phase != Phase::head) return {slowest, key};
  }
  return {};
}

// Up to this many open connections, each admission at the cap looks over
// all of them. Past it, one look finds the next kCandidates victims for the
// admissions that follow, while it is recent and each is still as good a
// victim as it was: a look per admission would cost a pass over thousands
// of connections, under the registry's lock, for every new one, and a
// flood of new connections would wait behind it.
constexpr std::size_t kEveryTimeUpTo = 1024;
constexpr std::size_t kCandidates = 256;
constexpr std::int64_t kRecentNs = 100'000'000;

// The connection to close to make room, under the registry's lock.
std::shared_ptr<Life> victim(Registry& r) {
  const auto now = now_ns();
  const auto young = std::chrono::duration_cast<std::chrono::nanoseconds>(grace()).count();
  if (r.open.size() <= kEveryTimeUpTo) {
    std::shared_ptr<Life> best;
    Ranked best_rank;
    for (const auto& l : r.open)
      if (const auto ranked = rank_of(*l, now, young); ranked.rank != none && better(ranked, best_rank)) {
        best = l;
        best_rank = ranked;
      }
    return best;
  }
  while (r.next_candidate < r.candidates.size() && now - r.looked_at < kRecentNs) {
    const auto& [life, then] = r.candidates[r.next_candidate++];
    if (const auto ranked = rank_of(*life, now, young); ranked.rank != none && ranked.rank >= then) return life;
  }
  std::vector<std::pair<Ranked, Life*>> ranked;
  ranked.reserve(r.open.size());
  for (const auto& l : r.open)
    if (const auto rk = rank_of(*l, now, young); rk.rank != none) ranked.emplace_back(rk, l.get());
  r.candidates.clear();
  r.next_candidate = 0;
  r.looked_at = now;
  if (ranked.empty()) return nullptr;
  const auto n = std::min(kCandidates, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const auto& a, const auto& b) { return better(a.first, b.first); });
  for (std::size_t i = 0; i < n; ++i)
    r.candidates.emplace_back(ranked[i].second->shared_from_this(), ranked[i].first.rank);
  r.next_candidate = 1;
  return r.candidates.front().first;
}

}  // namespace

std::shared_ptr<Life> admit(asio::io_context::executor_type ex, int fd) {
  auto life = std::make_shared<Life>(ex, fd);
  // Nothing has arrived yet: idle.
  const auto now = now_ns();
  life->since = now;
  life->moved = now;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.cap && r.live >= r.cap) {
    auto victim = detail::victim(r);
    if (!victim) return nullptr;
    victim->evicting = true;
    --r.live;
    // On the victim's own thread, where `ended` is written: its descriptor
    // is still its own there. Ending both directions wakes its pending read
    // or write, and the connection closes as if its client had left.
    asio::post(victim->ex, [victim] {
      if (!victim->ended) ::shutdown(victim->fd, SHUT_RDWR);
    });
  }
  r.open.push_front(life);
  life->at = r.open.begin();
  ++r.live;
  r.peak = std::max(r.peak, r.live);
  return life;
}

void leave(const std::shared_ptr<Life>& life) {
  life->ended = true;
  auto& r = registry();
  bool trim = false;
  {
    std::lock_guard lock(r.mu);
    if (!life->evicting) --r.live;
    life->gone = true;
    r.open.erase(life->at);
    // Many connections gone since the most were open: what they held
    // (buffers, coroutine frames) goes back to the system, as after a large
    // body.
    if (r.peak >= r.live + kTrimAfter) {
      r.peak = r.live;
      trim = true;
    }
  }
  if (trim) runtime::release_memory_soon();
}

}  // namespace corvantis::server::detail

namespace corvantis::server {

namespace {

detail::HeldBound& bound() {
  return detail::state().held;
}

// Enough for every session of a busy operator to wait on a prompt at once,
// never more than half the connections: held requests alone cannot fill the
// cap.
std::size_t most_held() {
  static const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, util::env_ms("CORVANTIS_HELD_HOOKS", 256)));
  const auto cap = detail::connection_cap();
  return cap ? std::min(n, std::max<std::size_t>(1, cap / 2)) : n;
}

// Prompts are small; a few large ones (a pasted file) fit.
std::size_t most_held_bytes() {
  static const auto n =
      static_cast<std::size_t>(std::max<std::int64_t>(0, util::env_ms("CORVANTIS_HELD_HOOK_MEMORY", 32ll << 20)));
  return n;
}

}  // namespace

Hold::Hold(std::shared_ptr<detail::Life> life, std::size_t bytes) : life_(std::move(life)), bytes_(bytes), held_(true) {
  if (life_) life_->holds.fetch_add(1, std::memory_order_relaxed);
}

Hold::Hold(Hold&& other) noexcept
    : life_(std::move(other.life_)), bytes_(other.bytes_), held_(std::exchange(other.held_, false)) {}

Hold::~Hold() {
  if (!held_) return;
  if (life_) life_->holds.fetch_sub(1, std::memory_order_relaxed);
  auto& b = bound();
  std::lock_guard lock(b.mu);
  --b.count;
  b.bytes -= std::min(bytes_, b.bytes);
}

bool Hold::weigh(std::size_t bytes) {
  if (!held_ || bytes <= bytes_) return held_;
  auto& b = bound();
  std::lock_guard lock(b.mu);
  const auto more = bytes - bytes_;
  if (more > most_held_bytes() - std::min(b.bytes, most_held_bytes())) return false;
  b.bytes += more;
  bytes_ = bytes;
  return true;
}

std::optional<Hold> hold(const http::Request& req, std::size_t bytes) {
  {
    auto& b = bound();
    std::lock_guard lock(b.mu);
    if (b.count >= most_held() || bytes > most_held_bytes() - std::min(b.bytes, most_held_bytes())) return std::nullopt;
    ++b.count;
    b.bytes += bytes;
  }
  return Hold(req.life ? req.life->shared_from_this() : nullptr, bytes);
}

}  // namespace corvantis::server
