// Boost.Asio's implementation, built here once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION), so that one of its allocations can be
// placed where it does no harm.
//
// The reactor keeps a state for every descriptor it has ever had open at
// once, for reuse, and never frees one. Made with the global allocator, the
// 15,000 states of a connection flood lie one to a page among the flood's
// freed buffers, so about 60 MB of freed memory can never be handed back.
// Here they come from mapped slabs of their own: a flood leaves a few
// hundred kilobytes of states behind, packed together.
#include "core/boost_asio.hpp"

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && BOOST_VERSION <= 108300
#include <sys/mman.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <cstddef>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define CORVANTIS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define CORVANTIS_LSAN 1
#endif
#endif
#include <mutex>
#include <new>
#include <vector>

namespace {

using State = boost::asio::detail::epoll_reactor::descriptor_state;

class StateSlabs {
 public:
  void* take() {
    std::lock_guard lock(mutex_);
    if (free_ == nullptr) add_slab();
    Slot* s = free_;
    free_ = s->next;
    ++live_;
    return s;
  }

  corvantis::reactor_states::Held held() {
    std::lock_guard lock(mutex_);
    return {live_, slabs_.size() * kSlab};
  }

  void give(void* p) {
    std::lock_guard lock(mutex_);
    auto* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
    // The last state of the last reactor: the slabs go back whole.
    if (--live_ == 0) {
      for (void* slab : slabs_) {
#ifdef CORVANTIS_LSAN
        __lsan_unregister_root_region(slab, kSlab);
#endif
        ::munmap(slab, kSlab);
      }
      slabs_.clear();
      free_ = nullptr;
    }
  }

 private:
  union Slot {
    Slot* next;
    alignas(State) std::byte bytes[sizeof(State)];
  };
  static constexpr std::size_t kSlab = 64 * 1024;

  void add_slab() {
    slabs_.reserve(slabs_.size() + 1);
    void* p = ::mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    slabs_.push_back(p);
#ifdef CORVANTIS_LSAN
    // The leak checker scans the heap, not mappings: the operations a
    // state holds are reachable through it.
    __lsan_register_root_region(p, kSlab);
#endif
    auto* slots = static_cast<Slot*>(p);
    for (std::size_t i = kSlab / sizeof(Slot); i-- > 0;) {
      slots[i].next = free_;
      free_ = &slots[i];
    }
  }

  std::mutex mutex_;
  std::vector<void*> slabs_;
  Slot* free_ = nullptr;
  std::size_t live_ = 0;
};

// Reactors are destroyed at exit, after ordinary statics may be gone.
StateSlabs& slabs() {
  static auto* s = new StateSlabs;
  return *s;
}

}  // namespace

namespace boost::asio::detail {

template <>
State* object_pool_access::create<State, bool>(bool locking) {
  void* p = slabs().take();
  try {
    return new (p) State(locking);
  } catch (...) {
    slabs().give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<State>(State* s) {
  s->~State();
  slabs().give(s);
}

}  // namespace boost::asio::detail

std::optional<corvantis::reactor_states::Held> corvantis::reactor_states::held() {
  return slabs().held();
}
#else
std::optional<corvantis::reactor_states::Held> corvantis::reactor_states::held() {
  return std::nullopt;
}
#endif

#include <boost/asio/impl/src.hpp>
