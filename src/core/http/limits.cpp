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
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/tally.hpp"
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

namespace {

using Share = Budget::Share;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The order of the tree: least remaining need first, then the older.
bool before(const Share& a, const Share& b) {
  return a.need != b.need ? a.need < b.need : a.seq < b.seq;
}

// A node's sums from its children's. `lacks` is, over the shares of the
// subtree in order, the most any of them needs beyond what the shares
// before it in the subtree hold: the subtree can finish in order when what
// is free covers it.
void pull(Share* n) {
  n->sum = n->bytes;
  std::int64_t lacks = INT64_MIN;
  std::size_t held = 0;
  if (n->left) {
    n->sum += n->left->sum;
    lacks = n->left->lacks;
    held = n->left->sum;
  }
  lacks = std::max(lacks, static_cast<std::int64_t>(n->need) - static_cast<std::int64_t>(held));
  if (n->right) {
    n->sum += n->right->sum;
    lacks = std::max(lacks, n->right->lacks - static_cast<std::int64_t>(held + n->bytes));
  }
  n->lacks = lacks;
}

// Splits `t` into the shares before `key` (with `key` itself when
// `with_key`) and the rest.
void split(Share* t, const Share& key, bool with_key, Share*& l, Share*& r) {
  if (!t) {
    l = r = nullptr;
    return;
  }
  if (before(*t, key) || (with_key && t == &key)) {
    split(t->right, key, with_key, t->right, r);
    l = t;
  } else {
    split(t->left, key, with_key, l, t->left);
    r = t;
  }
  pull(t);
}

Share* merge(Share* l, Share* r) {
  if (!l) return r;
  if (!r) return l;
  if (l->prio > r->prio) {
    l->right = merge(l->right, r);
    pull(l);
    return l;
  }
  r->left = merge(l, r->left);
  pull(r);
  return r;
}

}  // namespace

std::size_t Budget::top(const Share& s) const {
  return std::min(std::max(s.most, s.bytes), body_budget());
}

void Budget::set(Share& s, std::size_t bytes, std::size_t most) {
  if (s.growing) {
    Share *a = nullptr, *b = nullptr, *mid = nullptr, *c = nullptr;
    split(root_, s, false, a, b);
    split(b, s, true, mid, c);
    root_ = merge(a, c);
    s.growing = false;
  } else {
    done_bytes_ -= std::min(s.bytes, done_bytes_);
  }
  used_ = used_ - std::min(s.bytes, used_) + bytes;
  s.bytes = bytes;
  s.most = std::max(most, bytes);
  // A share of nothing is no body's yet: it holds nothing and is owed
  // nothing.
  if (bytes == 0) return;
  if (const auto t = top(s); t > bytes) {
    s.need = t - bytes;
    s.seq = ++seq_;
    rand_ ^= rand_ << 13;
    rand_ ^= rand_ >> 17;
    rand_ ^= rand_ << 5;
    s.prio = rand_;
    s.left = s.right = nullptr;
    pull(&s);
    Share *l = nullptr, *r = nullptr;
    split(root_, s, false, l, r);
    root_ = merge(merge(l, &s), r);
    s.growing = true;
  } else {
    done_bytes_ += bytes;
  }
}

bool Budget::safe() const {
  const auto all = body_budget();
  if (used_ > all) return false;
  return !root_ || root_->lacks <= static_cast<std::int64_t>(all - used_ + done_bytes_);
}

bool Budget::serve(const std::shared_ptr<Waiter>& w) {
  auto& s = shares_[w->who];
  const auto want = std::max(s.bytes, std::min(w->target, body_budget()));
  if (want > s.bytes) {
    const auto bytes = s.bytes, most = s.most;
    set(s, want, w->most);
    if (!safe()) {
      set(s, bytes, most);
      return false;
    }
  }
  s.waiting = false;
  w->granted = true;
  w->bytes = s.bytes;
  w->wake();
  return true;
}

void Budget::grant() {
  auto skip_done = [](std::deque<std::shared_ptr<Waiter>>& q) {
    while (!q.empty() && (q.front()->granted || q.front()->gone)) q.pop_front();
  };
  for (;;) {
    skip_done(heirs_);
    skip_done(fresh_);
    if (!holding_.empty()) {
      const auto w = *holding_.begin();
      if (!serve(w)) return;
      holding_.erase(holding_.begin());
    } else if (!heirs_.empty()) {
      if (!serve(heirs_.front())) return;
      heirs_.pop_front();
    } else if (!fresh_.empty()) {
      if (!serve(fresh_.front())) return;
      fresh_.pop_front();
    } else {
      return;
    }
  }
}

std::optional<std::size_t> Budget::try_take(const Held* who, std::size_t target, std::size_t most, bool early) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(who);
  // Others waiting go first; a body that waits itself may still take what
  // its own bytes need (sent before their window was known).
  const bool own_wait = it != shares_.end() && it->second.waiting;
  if (!own_wait && !early && (!holding_.empty() || !heirs_.empty() || !fresh_.empty())) return std::nullopt;
  if (it == shares_.end()) it = shares_.try_emplace(who).first;
  auto& s = it->second;
  const auto want = std::max(s.bytes, std::min(target, body_budget()));
  if (want > s.bytes) {
    const auto bytes = s.bytes, old_most = s.most;
    set(s, want, most);
    if (!safe()) {
      set(s, bytes, old_most);
      if (s.bytes == 0 && !s.waiting) shares_.erase(it);
      return std::nullopt;
    }
  }
  return s.bytes;
}

void Budget::enqueue(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  auto& s = shares_[w->who];
  s.waiting = true;
  w->seq = ++seq_;
  if (s.bytes > 0) {
    w->holding = true;
    w->key_need = std::min(std::max({w->most, w->target, s.bytes}), body_budget()) - s.bytes;
    holding_.insert(w);
  } else {
    fresh_.push_back(w);
  }
  grant();
}

bool Budget::granted(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  return w->granted;
}

std::optional<std::size_t> Budget::settle(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  if (w->granted) return w->bytes;
  w->gone = true;
  if (w->holding) holding_.erase(w);
  if (auto it = shares_.find(w->who); it != shares_.end()) {
    it->second.waiting = false;
    if (it->second.bytes == 0) shares_.erase(it);
  }
  grant();
  return std::nullopt;
}

void Budget::give(const Held* who, Pace* pace) {
  std::lock_guard lock(mu_);
  if (auto it = shares_.find(who); it != shares_.end()) {
    set(it->second, 0, 0);
    if (!it->second.waiting) shares_.erase(it);
  }
  // A body ended to make room: its room goes to the body it was ended for.
  if (pace)
    if (auto w = pace->heir.lock(); w && !w->granted && !w->gone && !w->holding && !w->heir) {
      w->heir = true;
      heirs_.push_back(std::move(w));
    }
  grant();
}

std::size_t Budget::used() {
  std::lock_guard lock(mu_);
  return used_;
}

void Budget::list(const std::shared_ptr<Pace>& p) {
  std::lock_guard lock(list_mu_);
  if (p->listed) return;
  bodies_.push_front(p);
  p->at = bodies_.begin();
  p->listed = true;
}

void Budget::unlist(const std::shared_ptr<Pace>& p) {
  std::lock_guard lock(list_mu_);
  if (!p->listed) return;
  bodies_.erase(p->at);
  p->listed = false;
}

namespace {

// A body below the floor, past its grace, not already being ended.
bool below_floor(const Pace& p, std::int64_t now) {
  return min_rate() > 0 && p.running.load(std::memory_order_relaxed) &&
         p.slow_at.load(std::memory_order_relaxed) < now && !p.ending.load(std::memory_order_relaxed) &&
         p.bytes.load(std::memory_order_relaxed) > 0;
}

// One look over the bodies that hold room finds the next victims, the
// slowest first, for the bodies that need room over the next 100 ms: a look
// for each would be a pass over every body in flight per wait.
constexpr std::size_t kVictims = 256;
constexpr std::int64_t kLookNs = 100'000'000;
// How often a body waiting for room looks again for bodies to end.
constexpr auto kRelook = std::chrono::milliseconds(250);

}  // namespace

bool Budget::make_room(const Held* who, std::size_t bytes, const std::shared_ptr<Waiter>& w) {
  if (min_rate() <= 0) return false;
  std::vector<std::shared_ptr<Pace>> chosen;
  {
    std::lock_guard lock(list_mu_);
    const auto now = now_ns();
    std::size_t got = 0;
    bool looked = false;
    while (got < bytes) {
      std::shared_ptr<Pace> v;
      while (!v && next_candidate_ < candidates_.size()) {
        auto& c = candidates_[next_candidate_++];
        if (c->who != who && below_floor(*c, now)) v = std::move(c);
      }
      if (!v) {
        if (looked || now - looked_at_ < kLookNs) break;
        looked = true;
        looked_at_ = now;
        std::vector<std::pair<std::int64_t, std::shared_ptr<Pace>>> found;
        for (const auto& p : bodies_)
          if (below_floor(*p, now)) found.emplace_back(p->slow_at.load(std::memory_order_relaxed), p);
        const auto n = std::min(kVictims, found.size());
        std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        candidates_.clear();
        next_candidate_ = 0;
        for (std::size_t i = 0; i < n; ++i) candidates_.push_back(std::move(found[i].second));
        continue;
      }
      v->ending = true;
      got += v->bytes.load(std::memory_order_relaxed);
      chosen.push_back(std::move(v));
    }
  }
  if (chosen.empty()) return false;
  {
    std::lock_guard lock(mu_);
    for (const auto& v : chosen) v->heir = w;
  }
  for (const auto& v : chosen)
    asio::post(v->ex, [v] {
      if (v->end) v->end();
    });
  static tally::Minute minute(
      [] { return std::chrono::milliseconds(util::env_ms("CORVANTIS_HTTP_LOG_MS", 60'000)); },
      [](std::size_t n) {
        logs::line(
            "http: {} request bodies slower than CORVANTIS_HTTP_MIN_RATE were ended (503) to make room for others", n);
      });
  minute.add(chosen.size());
  return true;
}

namespace {

Budget& budget() {
  return state().bodies;
}

// How long a body may go without a byte before it is below the floor, once
// it has sent ahead: bytes count for about the last five seconds.
std::int64_t ahead_ns() {
  return std::max<std::int64_t>(5'000'000'000, std::chrono::duration_cast<std::chrono::nanoseconds>(grace()).count());
}

}  // namespace

void Held::took(std::size_t bytes) {
  bytes_ = bytes;
  if (!pace_) return;
  pace_->bytes.store(bytes, std::memory_order_relaxed);
  if (!listed_ && bytes > 0) {
    budget().list(pace_);
    listed_ = true;
  }
}

bool Held::unwanted() {
  if (!wanted_ || wanted_()) return false;
  refused_ = true;
  return true;
}

asio::awaitable<bool> Held::grow(std::size_t total, std::size_t most) {
  total = std::min(total, body_budget());
  if (total <= bytes_) co_return true;
  if (const auto got = budget().try_take(this, total, most)) {
    took(*got);
    co_return total <= *got;
  }
  if (unwanted()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, body_wait());
  auto w = std::make_shared<Budget::Waiter>();
  w->who = this;
  w->target = total;
  w->most = most;
  // Runs under the budget's lock on whichever thread freed the room: the
  // timer is only touched on its own executor.
  w->wake = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  // Held back by the server meanwhile: the wait does not count against the
  // body's rate.
  const bool was_running = pace_ && pace_->running.load(std::memory_order_relaxed);
  if (was_running) {
    pace_->left_ns = pace_->slow_at.load(std::memory_order_relaxed) - now_ns();
    pace_->running.store(false, std::memory_order_relaxed);
  }
  budget().enqueue(w);
  // Until room is given, or bodies were ended to make it: look again now
  // and then, as a body may fall below the floor while this one waits, and
  // a look just made for another waiter may not have seen it yet.
  const auto until = std::chrono::steady_clock::now() + body_wait();
  for (bool ended = false; !budget().granted(w);) {
    if (!ended) ended = budget().make_room(this, total - bytes_, w);
    const auto now = std::chrono::steady_clock::now();
    if (budget().granted(w) || now >= until) break;
    timer->expires_after(ended ? until - now : std::min<std::chrono::steady_clock::duration>(until - now, kRelook));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const auto got = budget().settle(w);
  if (was_running && pace_) run();
  if (!got) co_return false;
  took(*got);
  if (unwanted()) co_return false;
  co_return true;
}

bool Held::try_grow(std::size_t total, std::size_t most, bool early) {
  total = std::min(total, body_budget());
  if (total <= bytes_) return true;
  const auto got = budget().try_take(this, total, most, early);
  if (!got) return false;
  took(*got);
  return true;
}

asio::awaitable<bool> Held::ahead(std::size_t have, std::size_t most) {
  // Half a step left at least: enough for the next read, so that a body
  // moving along asks the budget once per step, not once per read.
  if (bytes_ >= std::min(most, have + kBodyStep / 2)) co_return true;
  co_return co_await grow(std::min(most, have + kBodyStep), most);
}

void Held::watch(asio::io_context::executor_type ex, std::function<void()> end) {
  if (!pace_) {
    pace_ = std::make_shared<Pace>(ex);
    pace_->who = this;
    pace_->left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grace()).count();
  }
  pace_->end = std::move(end);
  took(bytes_);
}

void Held::run() {
  if (!pace_ || pace_->running.load(std::memory_order_relaxed)) return;
  pace_->slow_at.store(now_ns() + pace_->left_ns, std::memory_order_relaxed);
  pace_->running.store(true, std::memory_order_relaxed);
}

void Held::moved(std::size_t bytes) {
  if (!pace_ || bytes == 0 || min_rate() <= 0) return;
  const auto now = now_ns();
  const auto span = ahead_ns();
  const auto worth = static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / min_rate());
  // What the body is owed is judged over about the last few seconds: a
  // body long silent starts from there, and bytes sent far ahead buy no
  // more than that.
  if (pace_->running.load(std::memory_order_relaxed)) {
    const auto at = std::max(pace_->slow_at.load(std::memory_order_relaxed), now - span);
    pace_->slow_at.store(std::min(at + worth, now + span), std::memory_order_relaxed);
  } else {
    pace_->left_ns = std::min(std::max(pace_->left_ns, -span) + worth, span);
  }
}

void Held::release() {
  if (pace_) {
    pace_->end = nullptr;
    pace_->running.store(false, std::memory_order_relaxed);
    if (listed_) budget().unlist(pace_);
    listed_ = false;
  }
  if (bytes_) {
    budget().give(this, pace_.get());
    // A large body's memory is handed back to the system soon after it is
    // freed, as after any large request.
    if (bytes_ >= kBodyStep) runtime::release_memory_soon();
    bytes_ = 0;
  }
  pace_.reset();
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

bool may_hold(std::size_t bytes) {
  auto& b = bound();
  std::lock_guard lock(b.mu);
  return b.count < most_held() && bytes <= most_held_bytes() - std::min(b.bytes, most_held_bytes());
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
