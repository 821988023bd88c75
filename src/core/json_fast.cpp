#include "core/json_fast.hpp"

#include <mutex>
#include <vector>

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
  // may outlive the static destructors at exit.
  static auto* k = new Kept;
  return *k;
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
}

Lease::~Lease() {
  auto& k = kept();
  std::lock_guard lock(k.m);
  if (k.parsers.size() < kKept) k.parsers.push_back(std::move(parser_));
}

simdjson::padded_string_view padded(std::string_view text, std::size_t capacity, simdjson::padded_string& copy) {
  if (capacity >= text.size() + simdjson::SIMDJSON_PADDING)
    return simdjson::padded_string_view(text.data(), text.size(), capacity);
  copy = simdjson::padded_string(text);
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
