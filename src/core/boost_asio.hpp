#pragma once
#include <cstddef>
#include <optional>

// The reactors' per-descriptor states, which live in slabs of their own
// (boost_asio.cpp): how many exist and how many bytes of slabs hold them.
// Nothing where this build's reactor makes them with the global allocator.
namespace corvantis::reactor_states {

struct Held {
  std::size_t states = 0;
  std::size_t slab_bytes = 0;
};

std::optional<Held> held();

}  // namespace corvantis::reactor_states
