#include "core/json_fast.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/os.hpp"

namespace corvantis::json_fast {
namespace {

// Parsers of small texts are kept for good; one of a large text only until
// the next trim. Beyond a few, parsers given back are freed at once.
constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kKept = 4;

struct Kept {
  std::mutex m;
  std::vector<std::unique_ptr<simdjson::ondemand::parser>> parsers;
};

Kept& kept() {
  // Never destroyed: the delayed memory release runs on a pool thread that
  // may outlive the static destructors at exit. Room for every kept parser
  // is taken now: giving one back (in a destructor) then never allocates.
  static auto* k = [] {
    auto* made = new Kept;
    made->parsers.reserve(kKept);
    return made;
  }();
  return *k;
}

// simdjson's parser takes its string buffer with a nothrow new and never
// looks whether it got one: a failed allocation is written through later as
// a null pointer. The buffer is private; an explicit instantiation may name
// a private member, which lets the lease check it.
using Parser = simdjson::ondemand::parser;
using StringBuffer = std::unique_ptr<std::uint8_t[]> Parser::*;
StringBuffer string_buffer();
template <StringBuffer Member>
struct ExposeStringBuffer {
  friend StringBuffer string_buffer() { return Member; }
};
template struct ExposeStringBuffer<&Parser::string_buf>;

// Makes the parser ready for `size` bytes, or throws bad_alloc.
void make_room(Parser& parser, std::size_t size) {
  if (parser.capacity() >= size && parser.*string_buffer()) return;
  if (parser.allocate(size) != simdjson::SUCCESS || !(parser.*string_buffer())) throw std::bad_alloc();
  // Strings are written to it as they are read: for a text of many MB, on
  // huge pages (it holds at least 5/3 of the text's size).
  os::advise_huge((parser.*string_buffer()).get(), size / 3 * 5);
}

}  // namespace

Lease::Lease(std::size_t size) {
  auto& k = kept();
  {
    std::lock_guard lock(k.m);
    for (auto it = k.parsers.begin(); it != k.parsers.end(); ++it)
      if ((*it)->capacity() >= size || size <= kSmall) {
        parser_ = std::move(*it);
        k.parsers.erase(it);
        break;
      }
  }
  if (!parser_) parser_ = std::make_unique<simdjson::ondemand::parser>();
  make_room(*parser_, size);
}

Lease::~Lease() {
  if (!parser_) return;
  auto& k = kept();
  std::lock_guard lock(k.m);
  if (k.parsers.size() < kKept) k.parsers.push_back(std::move(parser_));
}

simdjson::padded_string_view padded(std::string_view text, std::size_t capacity, simdjson::padded_string& copy) {
  if (capacity >= text.size() + simdjson::SIMDJSON_PADDING)
    return simdjson::padded_string_view(text.data(), text.size(), capacity);
  copy = simdjson::padded_string(text);
  // A failed allocation gives an empty copy, which would read as no text.
  if (copy.data() == nullptr) throw std::bad_alloc();
  return copy;
}

void release() {
  auto& k = kept();
  std::vector<std::unique_ptr<simdjson::ondemand::parser>> large;
  std::lock_guard lock(k.m);
  for (auto& p : k.parsers)
    if (p->capacity() > kSmall) large.push_back(std::move(p));
  std::erase(k.parsers, nullptr);
}

}  // namespace corvantis::json_fast
