#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>

#include "core/outside.hpp"

// The outside client's requests for callers that need to know where one
// failed, or that bound what they take (implemented in outside.cpp).
namespace corvantis::outside {

// A failed request, with where it failed: before any reply came (no
// connection, refused, reset, the name not found), while the reply was
// being read, or because its body passed the bound.
struct Failure {
  enum class Stage { before_reply, reading, too_large };
  Stage stage = Stage::before_reply;
  std::string text;  // the client's own text, as `send` gives it
};

// `send` with the failure's stage. With max_body, a reply body (counted as
// it arrives, after decoding) past that many bytes stops the transfer, and a
// declared length past it is refused unread; 0: no bound.
std::expected<Response, Failure> send_detailed(const Request& req, std::size_t max_body = 0);
boost::asio::awaitable<std::expected<Response, Failure>> fetch_detailed(Request req, std::size_t max_body = 0);

}  // namespace corvantis::outside
