#pragma once
#include <expected>
#include <string>
#include <system_error>
#include <utility>

// What a domain function gives back when it fails: the kind of failure and
// the text the operator reads. Domain code knows nothing of HTTP; a handler
// turns an error into its reply with http::reply (core/http/reply.hpp), the
// one place where a kind becomes a status.
namespace corvantis::err {

enum class Kind {
  invalid,    // the input is wrong: 400
  not_found,  // what it names is not there: 404
  conflict,   // not now, in the state things are in: 409
  failed,     // the system could not do it (a file, a child, a peer): 500
};

struct Error {
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Named texts rather than literals: g++ 12 mishandles a string literal in
// std::unexpected inside a coroutine.
inline std::unexpected<Error> invalid(std::string text) {
  return std::unexpected(Error{Kind::invalid, std::move(text)});
}
inline std::unexpected<Error> not_found(std::string text) {
  return std::unexpected(Error{Kind::not_found, std::move(text)});
}
inline std::unexpected<Error> conflict(std::string text) {
  return std::unexpected(Error{Kind::conflict, std::move(text)});
}
inline std::unexpected<Error> failed(std::string text) {
  return std::unexpected(Error{Kind::failed, std::move(text)});
}
inline std::unexpected<Error> failed(const std::error_code& ec) {
  return failed(ec.message());
}

}  // namespace corvantis::err
