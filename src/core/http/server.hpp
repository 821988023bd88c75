#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/router.hpp"

// The loopback HTTP server: HTTP/1.1 and HTTP/2 without TLS (prior knowledge
// or "Upgrade: h2c") on one listener, both feeding the one router.
namespace corvantis::server {

// Binds "host:port". The error is the bind's or the resolver's description.
std::expected<void, std::string> bind(std::string_view address);

// Accepts connections on the bound listener until the process ends, each
// request going to the router.
void serve(std::shared_ptr<const http::Router> router);

// The port the listener is bound to (useful when asked for port 0).
unsigned short bound_port();

}  // namespace corvantis::server
