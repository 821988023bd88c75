#pragma once
#include <cstdio>
#include <cstdlib>

// A module's process state (its tables, caches, links, queues) is built by
// the composition root (src/app) and handed to the module once at start-up
// by the module's `bind`; the module reaches it through a Bound. The root
// never destroys it: detached blocking-pool threads may use it until the
// process ends. A test builds the state itself and binds it.
namespace corvantis::bound {

template <class T>
class Bound {
 public:
  void bind(T& state) noexcept { state_ = &state; }

  T& operator*() const noexcept {
    if (state_ == nullptr) {
      // A module used before src/app handed it its state: a wiring fault.
      std::fputs("a module's state was used before it was bound\n", stderr);
      std::abort();
    }
    return *state_;
  }
  T* operator->() const noexcept { return &**this; }

 private:
  T* state_ = nullptr;
};

}  // namespace corvantis::bound
