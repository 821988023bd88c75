#pragma once
#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Parsers for the fast JSON walks (json_read, and handlers that look at a
// checked body in part). A parser's index takes about four bytes per token
// of its text; fresh memory is slow to touch on virtual machines, so a few
// parsers are lent out again and again, and dropped with the allocator's
// trim after large requests (json_fast::release).
namespace corvantis::json_fast {

class Lease {
 public:
  // A parser able to read `size` bytes: one kept for reuse, or a new one.
  explicit Lease(std::size_t size);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  simdjson::ondemand::parser& operator*() { return *parser_; }
  simdjson::ondemand::parser* operator->() { return parser_.get(); }

 private:
  std::unique_ptr<simdjson::ondemand::parser> parser_;
};

// The text as the parser reads it: a few readable bytes must follow its
// end, which a string with spare capacity has; otherwise `copy` holds one.
simdjson::padded_string_view padded(std::string_view text, std::size_t capacity, simdjson::padded_string& copy);
inline simdjson::padded_string_view padded(const std::string& text, simdjson::padded_string& copy) {
  return padded(text, text.capacity(), copy);
}

// Drops the kept parsers of large texts (called before the allocator trim).
void release();

}  // namespace corvantis::json_fast
