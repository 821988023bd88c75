#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace corvantis::runtime {

// What a key's lock carries when it carries nothing: the entry goes with its
// last user.
struct NoData {
  bool kept() const { return false; }
};

// One async lock per key (a session, a folder), each one there only while it
// is in use: a request may name any key, and a key nobody holds or waits for
// costs nothing. `Data` travels with the lock and is read and written only
// under it; an entry outlives its last user only while its data says it is
// still needed (`kept()`), and goes at the first use of the table after that.
template <class Data = NoData>
class KeyedLocks {
  struct Slot {
    AsyncMutex mutex;
    std::size_t users = 0;  // holders and waiters
    Data data;
  };
  using Slots = std::map<std::string, std::unique_ptr<Slot>, std::less<>>;

 public:
  class Held {
   public:
    Held(Held&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), at_(o.at_), guard_(std::exchange(o.guard_, std::nullopt)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (!owner_) return;
      guard_.reset();
      owner_->leave(at_);
    }
    Data& data() { return at_->second->data; }

   private:
    friend class KeyedLocks;
    Held(KeyedLocks* owner, typename Slots::iterator at) : owner_(owner), at_(at) {}
    KeyedLocks* owner_;
    typename Slots::iterator at_;
    std::optional<AsyncMutex::Guard> guard_;
  };

  // The key's lock, once the callers before this one have let it go.
  task<Held> lock(std::string_view key) {
    std::optional<Held> held;
    {
      std::lock_guard g(m_);
      std::erase_if(slots_, [](const auto& s) { return s.second->users == 0 && !s.second->data.kept(); });
      auto at = slots_.find(key);
      if (at == slots_.end()) at = slots_.emplace(std::string(key), std::make_unique<Slot>()).first;
      ++at->second->users;
      held.emplace(Held(this, at));
    }
    held->guard_.emplace(co_await held->at_->second->mutex.lock());
    co_return std::move(*held);
  }

  // How many keys have an entry now.
  std::size_t size() {
    std::lock_guard g(m_);
    return slots_.size();
  }

 private:
  void leave(typename Slots::iterator at) {
    std::lock_guard g(m_);
    if (--at->second->users == 0 && !at->second->data.kept()) slots_.erase(at);
  }

  std::mutex m_;
  Slots slots_;
};

}  // namespace corvantis::runtime
