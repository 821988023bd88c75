/*
 * Registers one passkey for the operator and verifies signatures made with it, following WebAuthn
 * with ES256 keys. Registration takes two calls: post_passkey_challenge leaves a pending challenge
 * in the bound state, and post_passkey takes it out, checks the browser's answer against it and
 * writes the key file. verify_assertion checks a later login against the stored entries and a
 * challenge that its caller supplies. The pending challenge and the last decoded key are shared
 * between requests, each behind its own mutex. bind must run before registration or verification.
 */
#include "coordination/passkeys.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base64.hpp"
#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/http/server.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace corvantis::passkeys {

// Drops one reference and not necessarily the key itself: a key that stored_p256 also keeps lives
// on until its last holder lets go.
void PkeyFree::operator()(EVP_PKEY* p) const {
  EVP_PKEY_free(p);
}

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Frees the r and s inside the signature too, so pointers from ECDSA_SIG_get0 must never be freed
// separately.
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The order of the P-256 group.
constexpr const char* kP256Order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Null means the operating system's source. Atomic, because it can be replaced while requests are
// reading it.
std::atomic<RandomSource> g_random{nullptr};

bound::Bound<State> bound_state;

bool os_random(std::span<unsigned char> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string, which cannot equal the 32-byte slice verify_assertion
  // compares it with.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string encode(const Challenge& c) {
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
}

// A DER SubjectPublicKeyInfo holding a valid point of P-256, and nothing
// after it.
Pkey read_p256(std::string_view der) {
  // d2i_PUBKEY_ex moves `p` past what it has read, so any other end than that of the input means
  // there are bytes left over.
  const unsigned char* p = bytes_of(der);
  Pkey key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.size()), nullptr, nullptr));
  if (!key || p != bytes_of(der) + der.size()) return nullptr;
  if (!EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[80];
  std::size_t len = 0;
  // "EC" alone covers other curves as well: a sound P-384 key passes the type check and is refused
  // by its group name here.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return nullptr;
  if (std::string_view(group, len) != SN_X9_62_prime256v1) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Checks that the point belongs to the curve before the key is used or stored.
  if (!ctx || EVP_PKEY_public_check_quick(ctx.get()) != 1) return nullptr;
  return key;
}

// Decoding a key through OpenSSL's decoders costs more than checking a
// signature with it, and the stored key rarely changes: the last key read is
// kept, found again by its exact bytes.
Pkey stored_p256(std::string_view der) {
  auto& last = bound_state->key;
  {
    std::lock_guard lock(last.m);
    // The extra reference is for the caller: the cache and the returned Pkey each own one, so a
    // later replacement in the cache doesn't free a key still in use.
    if (last.key && last.der == der && EVP_PKEY_up_ref(last.key.get()) == 1) return Pkey(last.key.get());
  }
  // Decoded with the mutex released, so a slow decode doesn't hold up others. Two threads may
  // decode the same bytes at once; both get a good key and the later one stays in the cache.
  auto key = read_p256(der);
  if (key && EVP_PKEY_up_ref(key.get()) == 1) {
    std::lock_guard lock(last.m);
    // Bytes and key change together under the lock, as a lookup trusts the bytes to describe the
    // key. A key that could not be read never gets here, so it doesn't push out the last good one.
    last.der.assign(der);
    last.key.reset(key.get());
  }
  return key;
}

// A DER ECDSA signature with 0 < r, s < n, rewritten in low-S form so that
// both twins of one signature verify alike. The DER bytes to verify, or none.
std::optional<std::string> low_s_signature(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != bytes_of(der) + der.size()) return std::nullopt;
  // Encoded again and compared byte for byte, as the decoder may accept forms that are not strict
  // DER. With a null pointer, i2d_ECDSA_SIG allocates the buffer, which has to go back through
  // OPENSSL_free.
  unsigned char* again = nullptr;
  const int n_again = i2d_ECDSA_SIG(sig.get(), &again);
  const bool canonical = n_again > 0 && std::string_view(reinterpret_cast<char*>(again), n_again) == der;
  OPENSSL_free(again);
  if (!canonical) return std::nullopt;

  BIGNUM* order_raw = nullptr;
  if (BN_hex2bn(&order_raw, kP256Order) == 0) return std::nullopt;
  Bn order(order_raw);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  auto in_range = [&](const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, order.get()) < 0; };
  if (!in_range(r) || !in_range(s)) return std::nullopt;

  // If (r, s) is a valid signature, so is (r, n - s); the smaller s of the two is chosen. With a
  // toy order of 13, half is 6: an s of 9 becomes 4, and an s of 6 stays.
  Bn half(BN_new());
  if (!half || BN_rshift1(half.get(), order.get()) != 1) return std::nullopt;
  if (BN_cmp(s, half.get()) > 0) {
    Bn low(BN_new());
    // `r` belongs to the signature, and ECDSA_SIG_set0 frees the old pair and takes ownership of
    // the new one. It therefore needs a copy of r, and both values are released to it.
    Bn r_copy(BN_dup(r));
    if (!low || !r_copy || BN_sub(low.get(), order.get(), s) != 1) return std::nullopt;
    if (ECDSA_SIG_set0(sig.get(), r_copy.release(), low.release()) != 1) return std::nullopt;
  }
  unsigned char* out = nullptr;
  const int n_out = i2d_ECDSA_SIG(sig.get(), &out);
  if (n_out <= 0) return std::nullopt;
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n_out));
  OPENSSL_free(out);
  return result;
}

// The message goes in unhashed, as the digest is part of the verification. OpenSSL answers 1 only
// for a match; 0 for a mismatch and negative values for errors both become false.
bool es256_verify(EVP_PKEY* key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

using RegChallenge = State::Pending;

std::mutex& reg_mutex() {
  return bound_state->registration_m;
}
std::optional<RegChallenge>& reg_challenge() {
  return bound_state->registration;
}

// The stored entries for the routes that decide whether a passkey may be
// registered. A file that exists but cannot be read is an error rather than
// "no passkey": treating it as empty would let a new registration replace
// the operator's key. Content that is not an array of keys still counts as
// none and is replaced, as the operator expects.
std::expected<std::vector<nlohmann::json>, std::string> stored_for_registration() {
  // This read only serves to tell a missing file from an unreadable one; the text is dropped and
  // read_json reads the file again for the entries.
  auto text = files::read_file(keys_path());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::vector<nlohmann::json>{};
    return std::unexpected("passkeys.json: " + text.error().message());
  }
  return files::read_json<std::vector<nlohmann::json>>(keys_path());
}

// The default of 300000 ms gives the operator five minutes to complete the browser's prompt.
std::int64_t registration_limit_ms() {
  return util::env_ms("CORVANTIS_PASSKEY_REGISTRATION_MS", 300000);
}

constexpr std::string_view kAlreadyRegistered = "a passkey is already registered";

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

// On failure the buffer is zeroed, so no partly filled bytes are left in it. The result must be
// checked before the bytes are used, as post_passkey_challenge does.
bool random_bytes(std::span<unsigned char> out) {
  const auto source = g_random.load();
  const bool ok = source ? source(out) : os_random(out);
  if (!ok) std::fill(out.begin(), out.end(), 0);
  return ok;
}

void set_random_source(RandomSource source) {
  g_random.store(source);
}

// Padding is removed first, so the padded and unpadded forms of the same bytes both decode.
std::expected<std::string, std::string> decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = base64::decode_url(text);
  if (!bytes) return std::unexpected("bad base64");
  return std::move(*bytes);
}

bool origin_ok(std::string_view origin, unsigned short port) {
  // Port 0 names no port a page could have been loaded from, so every origin is refused. Otherwise
  // the match is exact: with port 8080 the origin must be plain http on localhost and end in
  // ":8080", and with port 80 it must have no port at all.
  if (port == 0) return false;
  // Browsers leave out the scheme's default port.
  const auto expected = port == 80 ? std::string("http://localhost") : fmt::format("http://localhost:{}", port);
  return origin == expected;
}

std::expected<void, std::string> check_client_data(std::string_view bytes, std::string_view type,
                                                   const Challenge& challenge, unsigned short port) {
  // A key given twice could be read one way here and another way by the
  // browser that signed it: refused as malformed.
  auto parsed = json_read::parse(bytes, true);
  if (!parsed) return std::unexpected("bad clientDataJSON");
  const auto& j = *parsed;
  // Gives none for a missing key or one that is not a string, and none is unequal to every
  // expected value below, so such input is refused. The views point into `parsed` and are good
  // only inside this function.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  // Keeps the two uses apart: an answer made for "webauthn.create" cannot be passed off as a
  // login, nor the other way round.
  if (text("type") != type) return std::unexpected("wrong WebAuthn ceremony");
  if (text("challenge") != encode(challenge)) return std::unexpected("passkey signed a different challenge");
  auto origin = text("origin");
  if (!origin || !origin_ok(*origin, port)) return std::unexpected("passkey was used from another origin");
  return {};
}

std::expected<void, std::string> verify_assertion(const std::vector<nlohmann::json>& keys, const Assertion& a,
                                                  const Challenge& challenge, unsigned short port) {
  // Points into `keys`, and the first entry with the id wins. Ids are compared as encoded text,
  // without decoding, so the caller must send the id exactly as it was registered.
  const nlohmann::json* entry = nullptr;
  for (const auto& k : keys) {
    if (!k.is_object()) continue;
    auto it = k.find("id");
    if (it != k.end() && it->is_string() && it->get_ref<const std::string&>() == a.id) {
      entry = &k;
      break;
    }
  }
  if (!entry) return std::unexpected("that passkey isn't registered with Corvantis");

  auto client_data = decode(a.client_data);
  if (!client_data) return std::unexpected(client_data.error());
  if (auto ok = check_client_data(*client_data, "webauthn.get", challenge, port); !ok) return ok;

  auto auth_data = decode(a.auth_data);
  if (!auth_data) return std::unexpected(auth_data.error());
  // Authenticator data starts with 32 bytes of hash over the relying party id, then 1 byte of
  // flags and a 4-byte counter, which makes 37 the smallest valid size. The size test comes first,
  // so the flags byte can be read below.
  if (auth_data->size() < 37 || auth_data->compare(0, 32, sha256(kRelyingParty)) != 0)
    return std::unexpected("passkey is for another site");
  const auto flags = static_cast<unsigned char>((*auth_data)[32]);
  // Bit 0x01 says that the user was present, 0x04 that the user was verified. Both are needed:
  // flags of 0x05 pass, while 0x01, a mere touch, is refused.
  if ((flags & 0x01) == 0 || (flags & 0x04) == 0)
    return std::unexpected("passkey didn't verify you (Touch ID or password)");

  const std::string spki_text = util::text_or_empty(util::member(*entry, "spki"));
  auto spki = decode(spki_text);
  if (!spki) return std::unexpected(spki.error());
  auto key = stored_p256(*spki);
  if (!key) return std::unexpected("stored passkey is unreadable");

  auto signature = decode(a.signature);
  if (!signature) return std::unexpected(signature.error());
  auto der = low_s_signature(*signature);
  if (!der) return std::unexpected("bad signature encoding");

  // The signature covers the authenticator data followed by the SHA-256 of the client data. The
  // hash is taken over the bytes as received, as JSON written out again could differ from what was
  // signed.
  const auto message = *auth_data + sha256(*client_data);
  if (!es256_verify(key.get(), *der, message)) return std::unexpected("signature doesn't match");
  return {};
}

std::filesystem::path keys_path() {
  return util::home() / ".corvantis" / "passkeys.json";
}

std::vector<nlohmann::json> load_keys() {
  return files::read_json<std::vector<nlohmann::json>>(keys_path());
}

runtime::task<http::Reply> get_passkey(http::Request&) {
  const auto keys = co_await runtime::blocking([] { return load_keys(); });
  auto list = nlohmann::json::array();
  for (const auto& k : keys) {
    // A missing field, or an entry that is not an object, gives null, so one odd entry doesn't
    // fail the listing. Only the creation time and the id are passed on, not the stored public
    // key.
    auto field = [&](const char* name) {
      if (!k.is_object()) return nlohmann::json();
      auto it = k.find(name);
      return it == k.end() ? nlohmann::json() : *it;
    };
    list.push_back({{"created", field("created")}, {"id", field("id")}});
  }
  co_return http::Reply::json(nlohmann::json{{"keys", std::move(list)}, {"rp", kRelyingParty}});
}

runtime::task<http::Reply> post_passkey_challenge(http::Request&) {
  auto keys = co_await runtime::blocking([] { return stored_for_registration(); });
  if (!keys) co_return http::err500(keys.error());
  if (!keys->empty())
    co_return http::Reply::text(409,
                                "a passkey is already registered; delete ~/.corvantis/passkeys.json to start over");

  Challenge challenge;
  std::array<unsigned char, 16> user;
  // Both buffers must be filled before anything is stored, so a failing random source leaves an
  // earlier pending challenge as it was.
  if (!random_bytes(challenge) || !random_bytes(user)) {
    logs::line("passkeys: the random source failed");
    co_return http::err500("the random source failed");
  }
  {
    std::lock_guard lock(reg_mutex());
    // There is one pending registration per process: a second request replaces the first, whose
    // answer is then refused for signing a different challenge.
    reg_challenge() = RegChallenge{challenge, util::now_ms()};
  }
  co_return http::Reply::json(nlohmann::json{
      {"challenge", encode(challenge)},
      {"rp", kRelyingParty},
      {"user", base64::encode_url(std::string_view(reinterpret_cast<const char*>(user.data()), user.size()))}});
}

runtime::task<http::Reply> post_passkey(http::Request&, Registration body) {
  auto keys = co_await runtime::blocking([] { return stored_for_registration(); });
  if (!keys) co_return http::err500(keys.error());
  // An early refusal that leaves the pending challenge alone; the check that decides is the one
  // made under the file's lock below.
  if (!keys->empty()) co_return http::Reply::text(409, kAlreadyRegistered);

  std::optional<RegChallenge> taken;
  {
    std::lock_guard lock(reg_mutex());
    // The swap takes the challenge out, so it serves one attempt, whatever the outcome. Any
    // refusal after this point means starting registration again.
    taken.swap(reg_challenge());
  }
  if (!taken) co_return http::bad("start registration first");
  // An answer after exactly 300000 ms still passes with the default limit; one at 300001 ms is
  // refused.
  if (util::now_ms() - taken->created > registration_limit_ms()) co_return http::bad("registration expired; try again");

  auto client_data = decode(body.client_data);
  if (!client_data) co_return http::bad(client_data.error());
  if (auto ok = check_client_data(*client_data, "webauthn.create", taken->challenge, server::bound_port()); !ok)
    co_return http::bad(ok.error());
  // -7 is the COSE number of ES256, the one algorithm es256_verify can check.
  if (body.alg != -7) co_return http::bad("this passkey doesn't use ES256 (P-256)");
  auto spki = decode(body.spki);
  if (!spki) co_return http::bad(spki.error());
  // The key is decoded only to see that it is usable: a bad one is refused now rather than at the
  // first login, when the file would already hold it.
  if (!read_p256(*spki)) co_return http::bad("unreadable public key");
  if (!decode(body.id)) co_return http::bad("bad credential id");

  nlohmann::ordered_json record;
  record["created"] = util::now_ms();
  // Kept as the browser sent it, since verify_assertion looks the entry up by this exact text; the
  // decoding above is only a check of its form.
  record["id"] = body.id;
  record["spki"] = body.spki;
  // The file is always written as an array of one entry, which replaces whatever it held.
  const auto bytes = util::dump_pretty(nlohmann::ordered_json::array({std::move(record)}));

  // Checked again under the file's lock: of two registrations racing with
  // two challenges, the second must not replace the first one's key.
  co_return co_await runtime::blocking([&bytes]() -> http::Reply {
    const auto path = keys_path();
    std::lock_guard lock(files::guard(path));
    // The guard is held from this read to the end of the write, which leaves no gap for another
    // registration.
    auto now = stored_for_registration();
    if (!now) return http::err500(now.error());
    if (!now->empty()) return http::Reply::text(409, kAlreadyRegistered);
    // Never mirrored: the key stays on this machine.
    if (auto w = files::write_local(path, bytes); !w) return http::err500(w.error());
    return http::ok();
  });
}

}  // namespace corvantis::passkeys
