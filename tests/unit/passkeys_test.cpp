// The WebAuthn checks, with assertions signed by real OpenSSL keys.
#include "coordination/passkeys.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "coordination/approvals.hpp"
#include "core/base64.hpp"
#include "support/authenticator.hpp"
#include "support/process_state.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using passkeys::Challenge;
using testing_support::Authenticator;

// The passing cases need this port and the origin below to name the same server, because the
// checks compare the port they are given with the origin in the signed client data. Change both
// together.
constexpr unsigned short kPort = 7777;
const std::string kOrigin = "http://localhost:7777";

// Consecutive byte values starting at fill, wrapping past 255. challenge_of(7) begins 7, 8, 9 and
// challenge_of(8) begins 8, 9, 10, so two different fills disagree in every byte and a mismatch
// can't be missed.
Challenge challenge_of(unsigned char fill) {
  Challenge c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<unsigned char>(fill + i);
  return c;
}

// The challenge as it stands in the client data: URL-safe base64 of the raw bytes. The cast only
// changes the pointer type, since the bytes are unsigned char and the encoder takes a string_view.
std::string text_of(const Challenge& c) {
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
}

// convert returns something that tests true when it fails. A helper that returns a value can't use
// ASSERT, so a failed conversion is recorded here and the test runs on with whatever was filled
// in.
passkeys::Assertion to_assertion(const nlohmann::json& j) {
  passkeys::Assertion a;
  EXPECT_FALSE(json_read::convert(j, a));
  return a;
}

// A list with one stored key, in the form verify_assertion searches: it picks the entry by id and
// reads the public key from spki. The hand-written P-384 entry further down leaves out created and
// still gets as far as its key being read.
std::vector<nlohmann::json> stored(const Authenticator& a) {
  return {nlohmann::json{{"created", 1}, {"id", a.id()}, {"spki", a.spki()}}};
}

// Worked row: "-_8" holds the values 62, 63 and 60, which are the bits 111110 111111 111100. The
// first sixteen give FB FF and the last two are zero, so it decodes. In "AB" the bits left after
// one byte are 0001, not zero, so it is refused.
TEST(Passkeys, DecodeIsStrictUrlSafeBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"AA", std::string(1, '\0')},
      {"AA==", std::string(1, '\0')},     // trailing padding is ignored
      {"AA=====", std::string(1, '\0')},  // any amount of it
      {"-_8", "\xfb\xff"},
      {"+/8", std::nullopt},  // standard alphabet
      {"AB", std::nullopt},   // stray bits in the last character
      {"A", std::nullopt},    // a lone character
      {"A=A", std::nullopt},  // padding inside
      {"AA AA", std::nullopt},
  };
  // The branch asks whether an expected value is present, not whether it is empty, so the "" row
  // counts as a successful decode to no bytes. ASSERT leaves the test before the value or the
  // error is read from a result that holds the other one.
  for (const auto& c : cases) {
    auto got = passkeys::decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "bad base64");
    }
  }
}

// An origin passes only as the exact text that belongs to the port. A trailing slash, a leading
// zero in the port, https, the numeric address or a longer host name all fail, even where they
// would lead to the same machine.
TEST(Passkeys, OnlyThisServersOwnOriginIsAccepted) {
  struct Case {
    const char* origin;
    unsigned short port;
    bool ok;
  } cases[] = {
      {"http://localhost:7777", 7777, true},
      {"http://localhost:3000", 7777, false},  // another local server (a dev server an agent started)
      {"http://localhost", 7777, false},
      {"http://localhost", 80, true},  // browsers leave the default port out
      {"http://localhost:80", 80, false},
      {"http://localhost:", 7777, false},
      {"http://localhost:07777", 7777, false},
      {"http://localhost:7777/", 7777, false},
      {"https://localhost:7777", 7777, false},
      {"http://127.0.0.1:7777", 7777, false},
      {"http://127.0.0.1", 7777, false},
      {"http://localhost:7777.evil.test", 7777, false},
      {"http://localhost:0", 0, false},  // not bound: nothing is accepted
  };
  for (const auto& c : cases) EXPECT_EQ(passkeys::origin_ok(c.origin, c.port), c.ok) << c.origin << " " << c.port;
}

// The bytes must parse as JSON without duplicate keys, then come type, challenge and origin. "[]"
// parses but has no type, so it fails as the wrong ceremony. The challenge is compared as text:
// one added "=" makes it a different challenge, although decode would ignore that padding. Unknown
// members such as crossOrigin don't matter.
TEST(Passkeys, ClientDataChecksInOrder) {
  const auto ch = challenge_of(1);
  auto cd = [&](nlohmann::json j) { return j.dump(); };
  const nlohmann::json good = {{"type", "webauthn.get"}, {"challenge", text_of(ch)}, {"origin", kOrigin}};
  struct Case {
    std::string bytes;
    std::string message;  // empty: passes
  } cases[] = {
      {cd(good), ""},
      {"not json", "bad clientDataJSON"},
      {R"({"type":"webauthn.get","type":"webauthn.get"})", "bad clientDataJSON"},
      {"[]", "wrong WebAuthn ceremony"},
      {cd({{"type", "webauthn.create"}, {"challenge", text_of(ch)}, {"origin", kOrigin}}), "wrong WebAuthn ceremony"},
      {cd({{"type", "webauthn.get"}, {"challenge", text_of(challenge_of(2))}, {"origin", kOrigin}}),
       "passkey signed a different challenge"},
      {cd({{"type", "webauthn.get"}, {"challenge", text_of(ch) + "="}, {"origin", kOrigin}}),
       "passkey signed a different challenge"},
      {cd({{"type", "webauthn.get"}, {"challenge", text_of(ch)}, {"origin", "http://localhost:3000"}}),
       "passkey was used from another origin"},
      {cd({{"type", "webauthn.get"}, {"challenge", text_of(ch)}}), "passkey was used from another origin"},
      {cd({{"type", "webauthn.get"}, {"challenge", text_of(ch)}, {"origin", kOrigin}, {"crossOrigin", true}}), ""},
  };
  for (const auto& c : cases) {
    auto r = passkeys::check_client_data(c.bytes, "webauthn.get", ch, kPort);
    // A check that passes when it should fail is reported as "passed", so error() is never read
    // from a successful result.
    if (c.message.empty())
      EXPECT_TRUE(r) << c.bytes;
    else
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.message) << c.bytes;
  }
}

// Besides the result, the rows pin which check speaks first. Cutting the authenticator data to 36
// bytes also spoils the signature, yet the site message is expected, so the length and site check
// must come before the signature check.
TEST(Passkeys, AssertionCheck) {
  const Authenticator key;
  const Authenticator other_key;
  const Authenticator p384("P-384");
  const auto ch = challenge_of(7);
  const Authenticator::Ceremony ceremony{.challenge = text_of(ch), .origin = kOrigin};
  // Changes the ceremony before signing. The signature then fits the changed data, so a refusal
  // has to come from the check of that one field.
  auto with = [&](auto change) {
    auto c = ceremony;
    change(c);
    return key.assertion(c);
  };
  // Changes the bytes after signing, so the signature still covers the old ones. Use this for
  // damaged data and with() for data that is honestly signed but wrong.
  auto raw_with = [&](auto change) {
    auto raw = key.raw_assertion(ceremony);
    change(raw);
    return key.encode(raw);
  };

  const auto valid = key.assertion(ceremony);
  // The twin of a valid signature in high-S form, whichever form it came in.
  auto high_s = raw_with([](auto& r) {
    // For an ECDSA signature (r, s), the pair (r, n - s) verifies as well, n being the order of
    // the curve. Signing may give either form, so the twin is taken only when the form is not yet
    // the wanted one, and both must be accepted.
    if (!testing_support::ecdsa_high_s(r.signature)) r.signature = testing_support::ecdsa_twin(r.signature);
  });
  auto low_s = raw_with([](auto& r) {
    if (testing_support::ecdsa_high_s(r.signature)) r.signature = testing_support::ecdsa_twin(r.signature);
  });
  ASSERT_NE(high_s["signature"], low_s["signature"]);

  // The same bytes in the standard alphabet: the signature is random, so
  // sign again until its standard text differs from the URL-safe one.
  nlohmann::json standard = valid;
  // The two alphabets differ only in the characters for 62 and 63. Around one 70-byte signature in
  // twenty contains neither, and its row would then pass as valid, hence the retry.
  for (;;) {
    auto raw = key.raw_assertion(ceremony);
    // Padding is stripped because decode ignores it: a text that differed only by "=" would end
    // the loop without containing a forbidden character.
    auto std_text = base64::encode(raw.signature);
    while (std_text.ends_with('=')) std_text.pop_back();
    if (std_text == base64::encode_url(raw.signature)) continue;
    // Encoded from the same raw assertion that std_text came from, so apart from its alphabet the
    // signature fits the rest.
    standard = key.encode(raw);
    standard["signature"] = std_text;
    break;
  }
  // Padding is added to the text only. The decoded bytes stay as they were signed, so the
  // signature still holds.
  auto padded = valid;
  padded["client_data"] = padded["client_data"].get<std::string>() + "==";

  // The credential id remains that of key, so the lookup succeeds and only the final signature
  // comparison can refuse it.
  auto signed_by_other = valid;
  signed_by_other["signature"] = base64::encode_url(other_key.raw_assertion(ceremony).signature);

  // Carries the id of the P-384 key, and its row stores that same key. The lookup therefore
  // succeeds and the curve is what gets refused.
  auto p384_signed = p384.assertion(ceremony);
  auto not_base64 = valid;
  not_base64["client_data"] = "e30+";

  struct Case {
    const char* what;
    nlohmann::json assertion;
    std::vector<nlohmann::json> keys;
    std::string message;  // empty: passes
  };
  // Authenticator data starts with a 32-byte site hash, one flags byte and a 4-byte counter, 37
  // bytes in all, so 36 is too short and index 36 is the last counter byte. Flag 0x01 means user
  // present and 0x04 user verified; each alone is refused. The insertion before the closing brace
  // keeps the client data valid JSON with its type, challenge and origin intact, which leaves only
  // the signature to notice it.
  const std::vector<Case> cases = {
      {"valid", valid, stored(key), ""},
      {"low-S form", low_s, stored(key), ""},
      {"high-S twin", high_s, stored(key), ""},
      {"padded", padded, stored(key), ""},
      {"second stored key", valid, {stored(other_key)[0], stored(key)[0]}, ""},
      {"no key stored", valid, {}, "that passkey isn't registered with Corvantis"},
      {"another credential", valid, stored(other_key), "that passkey isn't registered with Corvantis"},
      {"stored entry not an object", valid, {nlohmann::json(key.id())}, "that passkey isn't registered with Corvantis"},
      {"client data not base64", not_base64, stored(key), "bad base64"},
      {"client data not JSON", raw_with([](auto& r) { r.client_data = "{"; }), stored(key), "bad clientDataJSON"},
      {"registration ceremony", with([](auto& c) { c.type = "webauthn.create"; }), stored(key),
       "wrong WebAuthn ceremony"},
      {"other challenge", with([&](auto& c) { c.challenge = text_of(challenge_of(8)); }), stored(key),
       "passkey signed a different challenge"},
      {"other localhost port", with([](auto& c) { c.origin = "http://localhost:3000"; }), stored(key),
       "passkey was used from another origin"},
      {"other rp id", with([](auto& c) { c.rp = "example.com"; }), stored(key), "passkey is for another site"},
      {"auth data of 36 bytes", raw_with([](auto& r) { r.auth_data.resize(36); }), stored(key),
       "passkey is for another site"},
      {"user present only", with([](auto& c) { c.flags = 0x01; }), stored(key),
       "passkey didn't verify you (Touch ID or password)"},
      {"user verified only", with([](auto& c) { c.flags = 0x04; }), stored(key),
       "passkey didn't verify you (Touch ID or password)"},
      {"stored key not base64", valid, {{{"id", key.id()}, {"spki", "a+b"}}}, "bad base64"},
      {"stored key missing", valid, {{{"id", key.id()}}}, "stored passkey is unreadable"},
      {"stored key P-384", p384_signed, {{{"id", p384.id()}, {"spki", p384.spki()}}}, "stored passkey is unreadable"},
      {"stored key garbage",
       valid,
       {{{"id", key.id()}, {"spki", base64::encode_url("not a key")}}},
       "stored passkey is unreadable"},
      {"signature standard alphabet", standard, stored(key), "bad base64"},
      {"signature not DER", raw_with([](auto& r) { r.signature = "\x30\x02\x01"; }), stored(key),
       "bad signature encoding"},
      {"signature with a trailing byte", raw_with([](auto& r) { r.signature += '\0'; }), stored(key),
       "bad signature encoding"},
      {"signature by another key", signed_by_other, stored(key), "signature doesn't match"},
      {"client data changed after signing",
       raw_with([](auto& r) { r.client_data.insert(r.client_data.size() - 1, ",\"x\":1"); }), stored(key),
       "signature doesn't match"},
      {"auth data changed after signing", raw_with([](auto& r) { r.auth_data[36] ^= 1; }), stored(key),
       "signature doesn't match"},
  };
  for (const auto& c : cases) {
    auto r = passkeys::verify_assertion(c.keys, to_assertion(c.assertion), ch, kPort);
    if (c.message.empty())
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.message) << c.what;
  }
  // Signed for this server's port, the same assertion fails at any other.
  EXPECT_EQ(passkeys::verify_assertion(stored(key), to_assertion(valid), ch, 3000).error(),
            "passkey was used from another origin");
}

TEST(Passkeys, ThirtySevenBytesOfAuthenticatorDataAreEnough) {
  const Authenticator key;
  const auto ch = challenge_of(3);
  auto raw = key.raw_assertion({.challenge = text_of(ch), .origin = kOrigin});
  raw.auth_data.resize(37);
  // The signature covers the authenticator data followed by the SHA-256 of the client data. It has
  // to be made again after the resize, or the test could fail on the signature and say nothing
  // about the length.
  raw.signature = key.sign(raw.auth_data + testing_support::sha256_of(raw.client_data));
  EXPECT_TRUE(passkeys::verify_assertion(stored(key), to_assertion(key.encode(raw)), ch, kPort));
}

// Missing, empty or unreadable text gives 90 seconds, and a number above 580 is lowered to 580.
// One leading plus is allowed; a minus, a blank or a trailing letter is not. The largest 64-bit
// value still reads as a number and is capped, while one more overflows, counts as unreadable and
// gives 90.
TEST(Approvals, WaitParsing) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 90},
      {"", 90},
      {"0", 0},
      {"30", 30},
      {"+30", 30},
      {"9999", 580},
      {"580", 580},
      {"581", 580},
      {"-5", 90},
      {"abc", 90},
      {"+", 90},
      {"++3", 90},
      {"3s", 90},
      {" 3", 90},
      {"18446744073709551615", 580},
      {"18446744073709551616", 90},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    // The view points into c.text, which outlives the call.
    EXPECT_EQ(approvals::parse_wait(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.seconds)
        << c.text.value_or("(none)");
  }
}

// A failing random source must never produce a prompt or a registration
// challenge that could be allowed.
class FailingRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    // Reports failure and leaves the buffer untouched. The source is set for the whole process,
    // not for this fixture, so TearDown has to replace it.
    passkeys::set_random_source([](std::span<unsigned char>) { return false; });
    approvals::bind(held_);
  }
  // Runs before held_ and home_ are destroyed, so the modules are given other state while the
  // fixture's own still exists.
  void TearDown() override {
    passkeys::set_random_source(nullptr);
    app::bind(testing_support::process_state());
  }

  // Runs one handler to its end on a private io_context. ctx.run() returns once no work is left,
  // so out is filled by then, and the locals a handler captures by reference stay alive
  // throughout. An exception in the handler is rethrown in the completion callback and leaves
  // through ctx.run() into the test.
  template <class F>
  http::Reply run(F handler) {
    boost::asio::io_context ctx;
    http::Reply out;
    boost::asio::co_spawn(ctx, handler(), [&](std::exception_ptr ep, http::Reply r) {
      if (ep) std::rethrow_exception(ep);
      out = std::move(r);
    });
    ctx.run();
    return out;
  }
  testing_support::TempDir home_;
  approvals::State held_;  // no prompt held before the test
};

TEST_F(FailingRandom, HoldsNoPromptAndIssuesNoChallenge) {
  http::Request hook;
  hook.json = {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"session_id", "s"}};
  hook.query = {{"wait", "30"}};
  // The hook asks for a wait of 30 seconds, but with no random bytes there is no prompt to wait
  // for: the reply is 204, and the list of approvals stays empty.
  EXPECT_EQ(run([&] { return approvals::post_hook_permission(hook); }).status, 204u);
  http::Request none;
  EXPECT_EQ(run([&] { return approvals::get_local_approvals(none); }).body, "[]");

  auto challenge = run([&] { return passkeys::post_passkey_challenge(none); });
  EXPECT_EQ(challenge.status, 500u);
  // Nothing was put in place to register against.
  const Authenticator key;
  auto body = key.registration(text_of(Challenge{}), "http://localhost:0");
  passkeys::Registration reg;
  // The body has to convert, so that the 400 below comes from the missing challenge and not from a
  // malformed registration.
  ASSERT_FALSE(json_read::convert(body, reg));
  auto r = run([&] { return passkeys::post_passkey(none, reg); });
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "start registration first");
}

}  // namespace
