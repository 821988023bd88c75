/*
 * Builds the replies that handlers give back, holding either a body of their own or a view of
 * bytes kept elsewhere. The error helpers all end in `Reply::text`, so they share its content type
 * and its UTF-8 repair.
 */
#include "core/http/reply.hpp"

#include "core/utf8.hpp"
#include "core/util.hpp"

namespace corvantis::http {

Reply Reply::json(const nlohmann::json& j, unsigned status) {
  return Reply{status, util::dump(j), "application/json", {}};
}

// Keeps the keys in insertion order; going through plain `json` would sort them.
Reply Reply::json(const nlohmann::ordered_json& j, unsigned status) {
  return Reply{status, util::dump(j), "application/json", {}};
}

Reply Reply::text(unsigned status, std::string_view text) {
  // Error texts carry bits of bodies, files and other programs' output: the
  // reply says UTF-8, so it is UTF-8 whatever they held.
  return Reply{status, util::valid_utf8(text) ? std::string(text) : utf8::lossy(text), "text/plain; charset=utf-8", {}};
}

Reply Reply::bytes(std::string body, std::string content_type, unsigned status) {
  return Reply{status, std::move(body), std::move(content_type), {}};
}

Reply Reply::empty(unsigned status) {
  return Reply{status, {}, {}, {}};
}

Reply Reply::shared_text(std::shared_ptr<const std::string> text, std::string content_type, unsigned status) {
  Reply r{status, {}, std::move(content_type), {}};
  // The view is taken before the move, which leaves `text` null. The string itself stays where it
  // is, so the view holds. `text` must not be null.
  r.shared = *text;
  r.owner = std::move(text);
  return r;
}

// Nothing is copied and no owner is set: bytes that ended before the reply was sent would leave
// the view dangling.
Reply Reply::lasting(std::string_view bytes, std::string content_type, unsigned status) {
  Reply r{status, {}, std::move(content_type), {}};
  // An empty file still counts as shared bytes, not as an empty body.
  r.shared = bytes.data() ? bytes : std::string_view("", 0);
  return r;
}

Reply bad(std::string_view text) {
  return Reply::text(400, text);
}
Reply err500(std::string_view text) {
  return Reply::text(500, text);
}
Reply err500(const std::error_code& ec) {
  return Reply::text(500, ec.message());
}
Reply err500(const std::exception& e) {
  return Reply::text(500, e.what());
}
Reply reply(const err::Error& e) {
  switch (e.kind) {
    case err::Kind::invalid:
      return Reply::text(400, e.text);
    case err::Kind::not_found:
      return Reply::text(404, e.text);
    case err::Kind::conflict:
      return Reply::text(409, e.text);
    // Leaves the switch for the 500 below, as would a kind not named here.
    case err::Kind::failed:
      break;
  }
  return Reply::text(500, e.text);
}

Reply ok() {
  return Reply::json(nlohmann::json{{"ok", true}});
}

}  // namespace corvantis::http
