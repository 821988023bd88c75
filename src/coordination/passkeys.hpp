#pragma once
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The operator's one passkey (ES256: ECDSA on P-256 with SHA-256) and the
// check of the WebAuthn assertions that confirm an Allow. The relying party
// is always "localhost"; only the page served by this very server may use it.
namespace corvantis::passkeys {

inline constexpr std::string_view kRelyingParty = "localhost";

using Challenge = std::array<unsigned char, 32>;

// A WebAuthn assertion as the page sends it; every byte field is URL-safe
// Base64.
struct Assertion {
  std::string id;           // credential id, matched as text
  std::string client_data;  // clientDataJSON
  std::string auth_data;    // authenticatorData
  std::string signature;    // DER-encoded ECDSA signature
};
BOOST_DESCRIBE_STRUCT(Assertion, (), (id, client_data, auth_data, signature))

// The body of a registration.
struct Registration {
  std::string id;
  std::string client_data;
  std::string spki;  // DER SubjectPublicKeyInfo
  std::int64_t alg = 0;
};
BOOST_DESCRIBE_STRUCT(Registration, (), (id, client_data, spki, alg))

// Frees an OpenSSL key.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};

// The module's process state: src/app builds it and binds it once.
struct State {
  // The last stored key decoded, with its DER bytes: reused while the
  // stored key stays the same.
  struct KeyCache {
    std::mutex m;
    std::string der;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
  } key;
  // The registration in progress: its challenge and when it was issued.
  struct Pending {
    Challenge challenge;
    std::int64_t created = 0;
  };
  std::mutex registration_m;
  std::optional<Pending> registration;
};
void bind(State& state);

// Fills `out` from the operating system's random source; false when the
// source fails (then nothing drawn may be used).
bool random_bytes(std::span<unsigned char> out);
// Tests make the source fail through this; nullptr restores the real one.
using RandomSource = bool (*)(std::span<unsigned char>);
void set_random_source(RandomSource source);

// Strict URL-safe Base64; trailing "=" are ignored. Error: "bad base64".
std::expected<std::string, std::string> decode(std::string_view text);

// The page of this server, and nothing else on localhost, may make
// ceremonies: the origin must be the one a browser sends for
// http://localhost:<port>, where port is the port this server is bound to.
bool origin_ok(std::string_view origin, unsigned short port);

// The clientDataJSON of a ceremony: its type ("webauthn.get" or
// "webauthn.create"), its challenge and its origin. Error: one message.
std::expected<void, std::string> check_client_data(std::string_view bytes, std::string_view type,
                                                   const Challenge& challenge, unsigned short port);

// Checks an assertion against the stored entries and a held prompt's
// challenge. Error: the message the decision is refused with (403).
std::expected<void, std::string> verify_assertion(const std::vector<nlohmann::json>& keys, const Assertion& a,
                                                  const Challenge& challenge, unsigned short port);

// ~/.corvantis/passkeys.json
std::filesystem::path keys_path();
// The stored entries; empty when the file is missing, unreadable or not a
// JSON array. Blocking.
std::vector<nlohmann::json> load_keys();

// GET /api/passkey
runtime::task<http::Reply> get_passkey(http::Request& req);
// POST /api/passkey/challenge
runtime::task<http::Reply> post_passkey_challenge(http::Request& req);
// POST /api/passkey
runtime::task<http::Reply> post_passkey(http::Request& req, Registration body);

}  // namespace corvantis::passkeys
