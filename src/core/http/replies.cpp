/*
 * Counts the bytes of replies still waiting for their clients and evicts stalled ones once the
 * count passes the bound. Entering and leaving both change the count under `mu_` and end in
 * `settle`, which either wakes the held requests or picks evictions and arms a timer that runs
 * `settle` again. An eviction is only marked and posted here; its bytes come off the count when
 * the ticket is reset.
 */
#include "core/http/replies.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

#include "core/http/limits.hpp"
#include "core/util.hpp"

namespace corvantis::server::detail {
namespace asio = boost::asio;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t grace_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(grace()).count();
}

}  // namespace

std::size_t reply_memory() {
  // Read once, at the first call. The floor of 1 keeps a negative setting from wrapping in the
  // unsigned cast.
  static const auto bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(1, util::env_ms("CORVANTIS_REPLY_MEMORY", 64ll << 20)));
  return bytes;
}

void Replies::Ticket::progress() {
  if (entry_) entry_->progress.store(now_ns(), std::memory_order_relaxed);
}

void Replies::Ticket::reset() {
  if (!entry_) return;
  // The list holds a raw pointer to the entry, so it has to leave before it is destroyed.
  owner_->leave(entry_.get());
  entry_.reset();
}

Replies::Ticket Replies::enlist(std::string_view bytes, bool shared, Executor ex, std::function<void()> evict) {
  auto e = std::make_unique<Entry>(ex);
  e->bytes = bytes.size();
  e->shared = shared ? static_cast<const void*>(bytes.data()) : nullptr;
  e->progress.store(now_ns(), std::memory_order_relaxed);
  e->evict = std::move(evict);
  std::lock_guard lock(mu_);
  // The timer's home: any connection's thread serves, as they all last.
  if (!strand_) strand_.emplace(asio::make_strand(ex));
  if (e->shared) {
    auto& s = shared_[e->shared];
    if (s.refs++ == 0) {
      s.bytes = e->bytes;
      used_ += e->bytes;
    }
    ++s.standing;
  } else {
    used_ += e->bytes;
  }
  entries_.push_front(e.get());
  e->at = entries_.begin();
  settle();
  return Ticket(this, std::move(e));
}

void Replies::leave(Entry* e) noexcept {
  std::lock_guard lock(mu_);
  entries_.erase(e->at);
  std::size_t gone = e->bytes;
  if (e->shared) {
    auto it = shared_.find(e->shared);
    gone = 0;
    // `evict` already took an evicting reply out of `standing`; lowering it again here would count
    // it twice.
    if (!e->evicting) --it->second.standing;
    if (--it->second.refs == 0) {
      gone = it->second.bytes;
      shared_.erase(it);
    }
  }
  used_ -= std::min(gone, used_);
  if (e->evicting) freeing_ -= std::min(e->frees, freeing_);
  settle();
}

std::size_t Replies::used() {
  std::lock_guard lock(mu_);
  return used_;
}

void Replies::wait(Executor ex, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Tested under the lock that `settle` holds, so no wake is lost between the test and the append.
  if (!over_.load(std::memory_order_relaxed)) {
    asio::post(ex, std::move(wake));
    return;
  }
  waiters_.emplace_back(ex, std::move(wake));
}

std::int64_t Replies::evict(std::int64_t now) {
  const auto bound = reply_memory();
  const auto young = grace_ns();
  // With a bound of 64, 100 used and 40 being freed, 100 > 104 is false: evictions under way
  // already suffice.
  auto passed = [&] { return used_ > freeing_ + bound; };
  if (!passed()) return 0;
  std::vector<std::pair<std::int64_t, Entry*>> stalled;
  std::int64_t next = 0;
  for (auto* e : entries_) {
    if (e->evicting) continue;
    const auto since = e->progress.load(std::memory_order_relaxed);
    if (now - since >= young)
      stalled.emplace_back(since, e);
    else if (next == 0 || since + young < next)
      next = since + young;
  }
  std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [since, e] : stalled) {
    if (!passed()) return 0;
    e->evicting = true;
    // Shared bytes are freed with the last reply that sends them.
    e->frees = e->bytes;
    // Of two standing replies sharing 10 bytes, the first evicted frees 0 and the second 10.
    if (e->shared && --shared_[e->shared].standing > 0) e->frees = 0;
    freeing_ += e->frees;
    // Posted, not called: the eviction ends in `leave`, which takes `mu_`, held here.
    asio::post(e->ex, e->evict);
  }
  return passed() ? next : 0;
}

void Replies::settle() {
  const bool over = used_ > reply_memory();
  over_.store(over, std::memory_order_relaxed);
  if (!over) {
    for (auto& [ex, wake] : waiters_) asio::post(ex, std::move(wake));
    waiters_.clear();
    return;
  }
  if (const auto next = evict(now_ns())) arm(next);
}

void Replies::arm(std::int64_t at) {
  if (timer_at_ != 0 && timer_at_ <= at) return;
  timer_at_ = at;
  asio::post(*strand_, [this, at] {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(*strand_);
    timer_->expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
    timer_->async_wait([this](boost::system::error_code ec) {
      // A new expiry cancels the pending wait, which ends here; `timer_at_` now belongs to the
      // newer one.
      if (ec) return;
      std::lock_guard lock(mu_);
      // Cleared first, or `arm` would take the past time for an earlier timer and return.
      timer_at_ = 0;
      settle();
    });
  });
}

}  // namespace corvantis::server::detail
