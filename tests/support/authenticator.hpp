#pragma once
// A software authenticator for tests: a real EC key made with OpenSSL that
// signs WebAuthn ceremonies the way a platform authenticator does.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base64.hpp"

namespace corvantis::testing_support {

inline std::string sha256_of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The other twin of an ECDSA signature over P-256: (r, n - s).
inline std::string ecdsa_twin(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  if (!sig) throw std::runtime_error("not a DER signature");
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* twin = BN_new();
  BN_sub(twin, order, s);
  BN_free(order);
  ECDSA_SIG_set0(sig.get(), BN_dup(r), twin);
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return result;
}

// True when the S of a DER P-256 signature lies in the upper half of the order.
inline bool ecdsa_high_s(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BN_rshift1(order, order);
  const bool high = BN_cmp(s, order) > 0;
  BN_free(order);
  return high;
}

class Authenticator {
 public:
  // curve: "P-256" (ES256) or another curve OpenSSL knows, such as "P-384".
  explicit Authenticator(const char* curve = "P-256") : key_(EVP_EC_gen(curve), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EVP_EC_gen failed");
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    id_ = base64::encode_url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  }

  const std::string& id() const { return id_; }

  // The public key as a DER SubjectPublicKeyInfo, URL-safe Base64.
  std::string spki() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return base64::encode_url(out);
  }

  // ECDSA with SHA-256 over message, DER.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t len = 0;
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string out(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    out.resize(len);
    return out;
  }

  struct Ceremony {
    std::string type = "webauthn.get";
    std::string challenge;       // URL-safe Base64, as the server gave it
    std::string origin;          // "http://localhost:<port>"
    unsigned char flags = 0x05;  // user present and verified
    std::string rp = "localhost";
  };

  // The raw pieces of an assertion, before encoding.
  struct Raw {
    std::string client_data, auth_data, signature;
  };
  Raw raw_assertion(const Ceremony& c) const {
    Raw r;
    r.client_data =
        nlohmann::json{{"type", c.type}, {"challenge", c.challenge}, {"origin", c.origin}, {"crossOrigin", false}}
            .dump();
    r.auth_data = sha256_of(c.rp) + std::string(1, static_cast<char>(c.flags)) + std::string("\0\0\0\x07", 4);
    r.signature = sign(r.auth_data + sha256_of(r.client_data));
    return r;
  }

  // The assertion as the page posts it with an Allow.
  nlohmann::json assertion(const Ceremony& c) const { return encode(raw_assertion(c)); }
  nlohmann::json encode(const Raw& r) const {
    return {{"id", id_},
            {"client_data", base64::encode_url(r.client_data)},
            {"auth_data", base64::encode_url(r.auth_data)},
            {"signature", base64::encode_url(r.signature)}};
  }

  // The body of a registration after a create() ceremony over challenge.
  nlohmann::json registration(const std::string& challenge, const std::string& origin, long alg = -7) const {
    const auto client_data =
        nlohmann::json{{"type", "webauthn.create"}, {"challenge", challenge}, {"origin", origin}}.dump();
    return {{"id", id_}, {"client_data", base64::encode_url(client_data)}, {"spki", spki()}, {"alg", alg}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string id_;
};

}  // namespace corvantis::testing_support
