// The assertion check that every Allow goes through, while the table of held
// prompts is locked.
#include <benchmark/benchmark.h>

#include "../tests/support/authenticator.hpp"
#include "coordination/passkeys.hpp"
#include "core/base64.hpp"

using namespace corvantis;

namespace {

struct Fixture {
  testing_support::Authenticator key;
  passkeys::Challenge challenge{};
  passkeys::Assertion assertion;
  std::vector<nlohmann::json> keys;

  Fixture() {
    const auto text = base64::encode_url(std::string_view(reinterpret_cast<const char*>(challenge.data()), 32));
    auto a = key.assertion({.challenge = text, .origin = "http://localhost:7777"});
    assertion = {a["id"], a["client_data"], a["auth_data"], a["signature"]};
    keys = {{{"created", 1}, {"id", key.id()}, {"spki", key.spki()}}};
  }
};

void BM_VerifyAssertion(benchmark::State& state) {
  // The decoded-key cache the check reuses, as the server holds it.
  passkeys::State held;
  passkeys::bind(held);
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(passkeys::verify_assertion(f.keys, f.assertion, f.challenge, 7777));
}
BENCHMARK(BM_VerifyAssertion);

}  // namespace
