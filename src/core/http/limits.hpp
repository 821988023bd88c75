#pragma once
// Internal to the HTTP layer: what bounds the resources clients can hold.
// Read timeouts, one budget for the request bodies held in memory across
// all connections, and a cap on open connections that closes the ones idle
// longest first.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace corvantis::server {
struct State;
}  // namespace corvantis::server

namespace corvantis::server::detail {

// The HTTP layer's process state, as src/app bound it (server::bind).
State& state();

// How long a request head may take to arrive once it has begun, and how
// long a body may go without a byte (CORVANTIS_HTTP_READ_MS, default 10 s).
std::chrono::milliseconds read_timeout();

// Bytes of request bodies held in memory at once, over all connections
// (CORVANTIS_BODY_MEMORY, default 48 MiB: a few uploads of the largest
// route limit), and how long a body may wait for room before it is refused
// (CORVANTIS_BODY_WAIT_MS, default 10 s).
std::size_t body_budget();
std::chrono::milliseconds body_wait();

class Held;
struct Pace;

// A share of the body budget, handed back when it is destroyed. A body
// takes it as its bytes arrive, a step ahead of them (`ahead`), whatever
// length it declares, and gives it back once the body has been read whole
// and handed to the request (`release`).
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  // Grows the share to `total` bytes (at most the whole budget), waiting up
  // to body_wait() for room; false when there was none. `most` is what the
  // share may grow to in the end (the declared length, else the limit; 0:
  // no more than `total`): room goes only where every growing body can
  // still be finished. While it waits, the body is held back: that time
  // does not count against its rate, and a body below the rate floor may
  // be ended to make room for it.
  boost::asio::awaitable<bool> grow(std::size_t total, std::size_t most = 0);
  // Makes the share cover `have` bytes and a step more (kBodyStep), never
  // past `most`; grows only when less than a step is left. False as grow.
  boost::asio::awaitable<bool> ahead(std::size_t have, std::size_t most);
  // Grows the share to `total` now if the budget has the room and no other
  // body waits for it; false otherwise (for callers that cannot wait).
  // Bytes that came before the client knew its window (`early`) may go
  // ahead of the waiters when there is room: they are here already.
  bool try_grow(std::size_t total, std::size_t most = 0, bool early = false);
  std::size_t bytes() const { return bytes_; }
  void release();
  // Whether the body is still wanted, asked while the returned guard lives
  // when it has to wait for room and again once room is given (a
  // permission prompt stops being wanted once the held prompts fill their
  // bound): a no ends the wait, and `refused()` tells it from a wait that
  // ran out.
  struct Wanting {
    Held& held;
    ~Wanting() { held.wanted_ = nullptr; }
  };
  [[nodiscard]] Wanting want(std::function<bool()> wanted) {
    wanted_ = std::move(wanted);
    refused_ = false;
    return Wanting{*this};
  }
  bool refused() const { return refused_; }

  // The rate floor. A watched body may be ended to make room for another
  // once it is below min_rate() past its grace: `end` then runs on the
  // body's own thread (on `ex`), and the body is answered 503. Its clock
  // runs only between `run` and the end of the body, and stops while the
  // budget holds it back (grow).
  void watch(boost::asio::io_context::executor_type ex, std::function<void()> end);
  void run();
  // Bytes of the body that arrived just now.
  void moved(std::size_t bytes);

 private:
  void took(std::size_t bytes);
  // Asks `wanted_`: true, and refused() from then on, when the body is no
  // longer wanted.
  bool unwanted();
  std::size_t bytes_ = 0;
  std::shared_ptr<Pace> pace_;
  std::function<bool()> wanted_;
  bool listed_ = false;
  bool refused_ = false;
};

// A body takes room in the budget by this much at a time.
inline constexpr std::size_t kBodyStep = 256 * 1024;

// The body budget: a counting budget with a queue. Bodies take their room a
// step at a time as their bytes arrive, so a body waiting for its next step
// holds what it has: room is only handed out while every body that is still
// growing can still reach its end in some order, each finished one handing
// its share on (the banker's rule: the smallest remaining need must fit in
// what is free, the next in that and what the first held, and so on).
// Without it, bodies that together pass the budget would each hold a part
// and wait for one another until all were refused.
//
// The rule is kept as shares change, not checked by a pass over them: the
// growing shares sit in a tree ordered by remaining need, each node knowing
// the bytes its subtree holds and the most its subtree lacks, so that a
// change costs a logarithm of the bodies in flight and the check reads the
// root. Shares that have all they will take only hand room on (one sum).
//
// Waiters are served in three lines, each stopping at the first it cannot
// serve: bodies that already hold room, least remaining need first (the one
// with the least need among all growing bodies can always be served, so a
// body that is being sent never waits for good); then the bodies for which
// a slow body was ended (its room is theirs); then new bodies in the order
// they came.
class Budget {
 public:
  struct Waiter {
    const Held* who = nullptr;
    std::size_t target = 0;  // the share it asks for, all told
    std::size_t most = 0;
    std::size_t bytes = 0;  // its share once granted
    bool granted = false;
    bool gone = false;
    bool heir = false;     // a body was ended to make room for it
    bool holding = false;  // its share held room when it began to wait
    std::size_t key_need = 0;
    std::uint64_t seq = 0;
    std::function<void()> wake;
  };

  // The share `who` holds after growing to `target` now, or none when it
  // may not: no room, or other bodies wait first (unless `early`).
  std::optional<std::size_t> try_take(const Held* who, std::size_t target, std::size_t most, bool early = false);
  void enqueue(const std::shared_ptr<Waiter>& w);
  // The waiter's share if it got its room; if not, it leaves the queue.
  std::optional<std::size_t> settle(const std::shared_ptr<Waiter>& w);
  // Whether the waiter got its room already.
  bool granted(const std::shared_ptr<Waiter>& w);
  // Hands the share of `who` back; `pace` is its body's, if watched.
  void give(const Held* who, Pace* pace);
  std::size_t used();

  // Bodies that hold room and may be ended for it.
  void list(const std::shared_ptr<Pace>& p);
  void unlist(const std::shared_ptr<Pace>& p);
  // Ends bodies below the rate floor, the slowest first, until about
  // `bytes` of room is on its way back, which goes to `w`. Whether it
  // ended any.
  bool make_room(const Held* who, std::size_t bytes, const std::shared_ptr<Waiter>& w);

  struct Share {
    std::size_t bytes = 0;
    std::size_t most = 0;  // the most it may grow to
    bool waiting = false;  // a waiter of its own is queued
    bool growing = false;  // in the tree
    // The tree of growing shares (a treap by need, then age).
    std::size_t need = 0;
    std::uint64_t seq = 0;
    std::uint32_t prio = 0;
    Share* left = nullptr;
    Share* right = nullptr;
    std::size_t sum = 0;     // bytes held in the subtree
    std::int64_t lacks = 0;  // most over the subtree of need less what comes before it there
  };

 private:
  struct ByNeed {
    bool operator()(const std::shared_ptr<Waiter>& a, const std::shared_ptr<Waiter>& b) const {
      return a->key_need != b->key_need ? a->key_need < b->key_need : a->seq < b->seq;
    }
  };

  // Sets a share's size and most, keeping the tree and the sums.
  void set(Share& s, std::size_t bytes, std::size_t most);
  bool safe() const;
  bool serve(const std::shared_ptr<Waiter>& w);
  void grant();
  std::size_t top(const Share& s) const;

  std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t done_bytes_ = 0;  // held by shares that have all they will take
  Share* root_ = nullptr;
  std::uint64_t seq_ = 0;
  std::uint32_t rand_ = 2463534242u;
  std::unordered_map<const Held*, Share> shares_;
  std::set<std::shared_ptr<Waiter>, ByNeed> holding_;
  std::deque<std::shared_ptr<Waiter>> heirs_;
  std::deque<std::shared_ptr<Waiter>> fresh_;

  // The bodies that hold room, for make_room, under a lock of their own.
  std::mutex list_mu_;
  std::list<std::shared_ptr<Pace>> bodies_;
  std::vector<std::shared_ptr<Pace>> candidates_;
  std::size_t next_candidate_ = 0;
  std::int64_t looked_at_ = 0;
};

// How a body being read is judged for the rate floor, and how it is ended
// to make room (see Held::watch). Shared between the body's own thread,
// which writes it, and the bodies that look for room, which read it.
struct Pace {
  explicit Pace(boost::asio::io_context::executor_type e) : ex(e) {}
  boost::asio::io_context::executor_type ex;
  const Held* who = nullptr;
  // On the body's own thread only: ends the body with 503; cleared once
  // the body is read or gone.
  std::function<void()> end;
  // Steady clock, ns: when the body falls below the floor if nothing more
  // arrives. Meaningful while it runs (the server is not holding it back).
  std::atomic<std::int64_t> slow_at{0};
  std::atomic<bool> running{false};
  std::atomic<bool> ending{false};     // chosen to make room
  std::atomic<std::size_t> bytes{0};   // its share of the budget
  std::int64_t left_ns = 0;            // time to the floor while held back; own thread
  bool listed = false;                 // under the budget's body list lock
  std::weak_ptr<Budget::Waiter> heir;  // what its room goes to; under the budget's lock
  std::list<std::shared_ptr<Pace>>::iterator at;
};

// What a connection is doing, as the connection cap sees it. At the cap
// the victim is the connection idle longest (idle past grace()); else the
// one whose head, body or reply moves slowest below the floor (min_rate(),
// once past grace()); else the slowest body or reply; else the one idle
// longest of those idle for less than grace(). Working connections (a handler runs) and
// connections that hold a request within the held-request bound (Hold) are
// never closed to make room.
enum class Phase : std::uint8_t { idle, head, body, working, reply };

// Bytes per second below which a head, body or reply in progress is too
// slow (CORVANTIS_HTTP_MIN_RATE, default 1024; 0: none), judged once its
// phase is older than grace() (CORVANTIS_HTTP_GRACE_MS, default 2000) over
// about the last five seconds: at the connection cap, and for a body that
// another needs the room of (Held::watch).
double min_rate();
std::chrono::milliseconds grace();

// One accepted connection as the connection cap sees it. The drivers tell
// it their phase and the bytes that move; every call accepts a null life
// (connections served without the cap, as the fuzz targets do). All fields
// are written on the connection's own thread and read by `admit`.
struct Life : std::enable_shared_from_this<Life> {
  Life(boost::asio::io_context::executor_type e, int f) : ex(e), fd(f) {}
  boost::asio::io_context::executor_type ex;
  int fd = -1;
  std::atomic<Phase> phase{Phase::idle};
  std::atomic<std::int64_t> since{0};  // steady clock, ns: when the phase began
  std::atomic<std::int64_t> moved{0};  // steady clock, ns: the last bytes moved
  std::atomic<double> pace{0};         // bytes per second, decaying average
  std::atomic<int> holds{0};           // requests held within the bound (Hold)
  bool ended = false;                  // on the connection's own thread only
  bool evicting = false;               // under the registry's lock
  bool gone = false;                   // unregistered; under the registry's lock
  std::list<std::shared_ptr<Life>>::iterator at;
};
// Enters a phase, its pace starting at 0; entering the phase it is in
// changes nothing.
void enter(Life* life, Phase phase);
// Bytes of the current phase's head, body or reply that moved just now.
void moved(Life* life, std::size_t bytes);
// Shorthands: between requests, and a handler at work.
inline void idle(Life* life) {
  enter(life, Phase::idle);
}
inline void busy(Life* life) {
  enter(life, Phase::working);
}

// The open connections, for the connection cap.
struct Registry {
  std::mutex mu;
  std::list<std::shared_ptr<Life>> open;
  std::size_t live = 0;  // open and not being closed
  std::size_t peak = 0;  // the most live since memory was last handed back
  std::size_t cap = 0;
  // With many connections open, the victims one look over all of them
  // found, best first, with the rank each had; taken in turn by the
  // admissions that follow while the look is recent.
  std::vector<std::pair<std::shared_ptr<Life>, int>> candidates;
  std::size_t next_candidate = 0;
  std::int64_t looked_at = 0;  // steady clock, ns
};

// The requests held within the held-request bound (server::hold), by count
// and by bytes of their input.
struct HeldBound {
  std::mutex mu;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// Raises the soft descriptor limit to the hard one and sets the connection
// cap below it (CORVANTIS_MAX_CONNECTIONS overrides), keeping room for the
// files, pipes and outside connections of the server itself.
void set_connection_cap();
std::size_t connection_cap();

// Registers an accepted connection. At the cap, a victim chosen as Phase
// tells is closed to make room; when there is none, the new one is refused
// (null).
std::shared_ptr<Life> admit(boost::asio::io_context::executor_type ex, int fd);
// Unregisters it; called on its own thread, before its socket is closed.
void leave(const std::shared_ptr<Life>& life);

}  // namespace corvantis::server::detail
