// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "core/http/router.hpp"

#include "coordination/approvals.hpp"
#include "coordination/passkeys.hpp"

namespace http {

std::vector<Route> routes() {
  return {
      {"/api/hook/permission", "POST", Query::map, Body::json_any, &approvals::hook},
      {"/api/local/approvals", "GET", Query::none, Body::none, &approvals::list},
      {"/api/local/approvals/{id}", "POST", Query::none, Body::json, typed<approvals::DecideBody>(&approvals::decide)},
      {"/api/passkey", "GET", Query::none, Body::none, &passkeys::passkeys},
      {"/api/passkey", "POST", Query::none, Body::json, typed<passkeys::Registration>(&passkeys::passkey_register)},
      {"/api/passkey/challenge", "POST", Query::none, Body::none, &passkeys::passkey_challenge},
  };
}

}  // namespace http
