// The passkey assertion check: clientDataJSON, authenticatorData, the DER
// signature and the stored DER key. The input gives the raw fields; flags may
// put the relying party's hash in front of authenticatorData and sign the
// result with a key of this process, so that the check runs to its end.
#include "coordination/passkeys.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/base64.hpp"
#include "fuzz.hpp"

using namespace corvantis;

namespace {

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

EVP_PKEY* key() {
  static EVP_PKEY* k = EVP_EC_gen("P-256");
  return k;
}

std::string spki() {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string sign(std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key());
  std::size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string out(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  out.resize(len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The decoded-key cache, held across inputs as the server holds it, and
  // like the server's never destroyed (it holds an OpenSSL key, which must
  // not be freed after OpenSSL's own exit handler).
  static const bool bound = (passkeys::bind(*new passkeys::State), true);
  (void)bound;
  fuzz::Input in(data, size);
  const auto flags = in.number<std::uint8_t>();
  const auto port = in.number<std::uint16_t>();
  auto client_data = in.text(2048);
  auto auth_data = in.text(512);
  auto signature = in.text(512);
  auto stored = in.rest();

  if (flags & 1) auth_data = sha256(passkeys::kRelyingParty) + auth_data;
  if (flags & 2) signature = sign(auth_data + sha256(client_data));
  if (flags & 4) stored = spki();
  passkeys::Challenge challenge{};  // all zero: "AAAA…" in the client data

  (void)passkeys::origin_ok(client_data, port);
  (void)passkeys::check_client_data(client_data, (flags & 8) ? "webauthn.create" : "webauthn.get", challenge, port);
  const std::vector<nlohmann::json> keys = {nlohmann::json{{"id", "k"}, {"spki", base64::encode_url(stored)}}};
  passkeys::Assertion a{"k", base64::encode_url(client_data), base64::encode_url(auth_data),
                        base64::encode_url(signature)};
  if (flags & 16) {
    // The fields as the page sent them, not necessarily Base64.
    a.client_data = client_data;
    a.auth_data = auth_data;
    a.signature = signature;
  }
  (void)passkeys::verify_assertion(keys, a, challenge, port);
  return 0;
}
