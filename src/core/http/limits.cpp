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
#include <deque>
#include <functional>
#include <mutex>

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

namespace {

// A counting budget with a queue: what frees room hands it to the waiters in
// the order they came, so a large body is not starved by small ones.
class Budget {
 public:
  struct Waiter {
    std::size_t bytes = 0;
    bool granted = false;
    bool gone = false;
    std::function<void()> wake;
  };

  bool try_take(std::size_t n) {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || used_ + n > body_budget()) return false;
    used_ += n;
    return true;
  }
  void enqueue(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    queue_.push_back(w);
    grant();
  }
  // Whether the waiter got its room; if not, it leaves the queue.
  bool settle(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (w->granted) return true;
    w->gone = true;
    grant();
    return false;
  }
  void give(std::size_t n) {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    grant();
  }
  std::size_t used() {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  void grant() {
    while (!queue_.empty()) {
      auto& w = queue_.front();
      if (w->gone) {
        queue_.pop_front();
        continue;
      }
      if (used_ + w->bytes > body_budget()) return;
      used_ += w->bytes;
      w->granted = true;
      w->wake();
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Never destroyed: connections on io threads may still release while the
// process exits.
Budget& budget() {
  static auto* b = new Budget;
  return *b;
}

}  // namespace

std::size_t bodies_held() {
  return budget().used();
}

asio::awaitable<bool> Held::grow(std::size_t total) {
  total = std::min(total, body_budget());
  if (total <= bytes_) co_return true;
  const auto more = total - bytes_;
  if (budget().try_take(more)) {
    bytes_ = total;
    co_return true;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, body_wait());
  auto w = std::make_shared<Budget::Waiter>();
  w->bytes = more;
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

void Held::release() {
  if (!bytes_) return;
  budget().give(bytes_);
  // A body that was never finished still took its memory: hand it back to
  // the system as after any large request.
  if (bytes_ >= 256 * 1024) runtime::release_memory_soon();
  bytes_ = 0;
}

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Registry {
  std::mutex mu;
  std::list<std::shared_ptr<Life>> open;
  std::size_t live = 0;  // open and not being closed
  std::size_t cap = 0;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void idle(Life* life) {
  if (!life) return;
  std::int64_t busy = 0;
  life->idle_since.compare_exchange_strong(busy, now_ns());
}

void busy(Life* life) {
  if (life) life->idle_since = 0;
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

std::shared_ptr<Life> admit(asio::io_context::executor_type ex, int fd) {
  auto life = std::make_shared<Life>(ex, fd);
  life->idle_since = now_ns();  // nothing has arrived yet
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.cap && r.live >= r.cap) {
    std::shared_ptr<Life> victim;
    std::int64_t oldest = 0;
    for (const auto& l : r.open) {
      auto since = l->idle_since.load();
      if (l->evicting || since == 0) continue;
      if (!victim || since < oldest) {
        victim = l;
        oldest = since;
      }
    }
    if (!victim) return nullptr;
    victim->evicting = true;
    --r.live;
    // On the victim's own thread, where `ended` is written: its descriptor
    // is still its own there. Ending both directions wakes its pending read,
    // and the connection closes as if its client had left.
    asio::post(victim->ex, [victim] {
      if (!victim->ended) ::shutdown(victim->fd, SHUT_RDWR);
    });
  }
  r.open.push_front(life);
  life->at = r.open.begin();
  ++r.live;
  return life;
}

void leave(const std::shared_ptr<Life>& life) {
  life->ended = true;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!life->evicting) --r.live;
  r.open.erase(life->at);
}

}  // namespace corvantis::server::detail
