#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace corvantis::http {

// What every handler gives back: a JSON body, bytes, or an error reply (a
// status with a plain-text body).
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes sent in place of `body` that other replies share (a cached text,
  // an embedded file): never copied, however many clients are sent them.
  // `owner` keeps them alive; none for bytes that last as long as the
  // program.
  std::string_view shared;
  std::shared_ptr<const void> owner;

  // What is sent: the shared bytes, else the body.
  std::string_view content() const { return shared.data() ? shared : std::string_view(body); }

  static Reply json(const nlohmann::json& j, unsigned status = 200);
  static Reply json(const nlohmann::ordered_json& j, unsigned status = 200);
  static Reply text(unsigned status, std::string_view text);
  static Reply bytes(std::string body, std::string content_type, unsigned status = 200);
  static Reply empty(unsigned status);
  // A text others hold too (a cached board): the reply keeps it alive.
  static Reply shared_text(std::shared_ptr<const std::string> text, std::string content_type, unsigned status = 200);
  // Bytes that last as long as the program (an embedded file).
  static Reply lasting(std::string_view bytes, std::string content_type, unsigned status = 200);

  Reply&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

// 400 with the text.
Reply bad(std::string_view text);
// 500 with the error's own text.
Reply err500(std::string_view text);
Reply err500(const std::error_code& ec);
Reply err500(const std::exception& e);
// {"ok":true}
Reply ok();

// The reply to a domain error: its kind gives the status (invalid 400,
// not_found 404, conflict 409, failed 500), its text the body.
Reply reply(const err::Error& e);

}  // namespace corvantis::http
