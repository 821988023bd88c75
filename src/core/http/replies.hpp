#pragma once
// Internal to the HTTP layer: one bound, over all connections, on the bytes
// of replies that wait for their clients.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvantis::server::detail {

// Bytes of replies that wait for their clients, over all connections
// (CORVANTIS_REPLY_MEMORY, default 64 MiB). Bytes that several replies
// share (a cached text, an embedded file) count once.
std::size_t reply_memory();

// The replies that wait: each one a connection could not hand to the
// socket at once. Past the bound, the stalled ones go first, the one
// without progress for longest first, once it has had none for grace()
// (a client that reads, however slowly, keeps its reply); while the bound
// is still passed, new requests wait before they are handled.
class Replies {
 public:
  using Executor = boost::asio::io_context::executor_type;

  struct Entry {
    std::size_t bytes = 0;
    const void* shared = nullptr;           // the shared bytes' address; null for a reply's own
    std::atomic<std::int64_t> progress{0};  // steady clock, ns: the last bytes sent
    Executor ex;
    std::function<void()> evict;  // run on `ex`: resets the reply, and it leaves
    bool evicting = false;        // under the lock
    std::size_t frees = 0;        // what its eviction frees, as counted then
    std::list<Entry*>::iterator at;
    explicit Entry(Executor e) : ex(e) {}
  };

  // A waiting reply's place; it leaves when the ticket goes. Used on its
  // connection's thread only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Replies* owner, std::unique_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = other.owner_;
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    ~Ticket() { reset(); }
    explicit operator bool() const { return entry_ != nullptr; }
    // Bytes of it were sent just now.
    void progress();
    void reset();

   private:
    Replies* owner_ = nullptr;
    std::unique_ptr<Entry> entry_;
  };

  // Enters a reply that waits for its client: `bytes` its whole content,
  // `shared` whether other replies may send the same bytes. `evict` runs on
  // `ex` should the reply have to go.
  Ticket enlist(std::string_view bytes, bool shared, Executor ex, std::function<void()> evict);

  // Whether the bound is passed: new requests wait.
  bool over() const { return over_.load(std::memory_order_relaxed); }
  // Runs `wake` on `ex` once the bound is no longer passed (at once if it
  // is not).
  void wait(Executor ex, std::function<void()> wake);

  std::size_t used();

 private:
  void leave(Entry* e) noexcept;
  // Under the lock: marks the stalled replies that must go and posts their
  // eviction; the time when the next one may go, when the bound is still
  // passed (0: none waits that could).
  std::int64_t evict(std::int64_t now);
  void settle();  // under the lock: `over_`, the waiters, the timer
  void arm(std::int64_t at);

  std::mutex mu_;
  std::list<Entry*> entries_;
  struct Shared {
    std::size_t bytes = 0;
    std::size_t refs = 0;
    std::size_t standing = 0;  // refs not being evicted
  };
  std::unordered_map<const void*, Shared> shared_;
  std::size_t used_ = 0;
  std::size_t freeing_ = 0;  // bytes that evictions under way will free
  std::atomic<bool> over_{false};
  std::vector<std::pair<Executor, std::function<void()>>> waiters_;
  // Looks again once a stalled reply has had its grace, while the bound is
  // passed. Touched on its strand only.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::int64_t timer_at_ = 0;  // 0: not armed
};

}  // namespace corvantis::server::detail
