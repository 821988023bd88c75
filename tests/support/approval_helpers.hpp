#pragma once
// What tests of held permission prompts share: the hook command as
// onboarding installs it, and the passkey ceremonies through the routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/setup.hpp"
#include "support/authenticator.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace corvantis::testing_support {

// The command that onboarding writes into the agent's settings.
inline std::string hook_command(unsigned short port) {
  return setup::hook_command(port);
}

// The agent's settings.json holding only that hook, as onboarding writes it.
inline nlohmann::json settings_with_hook(unsigned short port) {
  nlohmann::json settings = nlohmann::json::object();
  setup::with_hook(settings, hook_command(port));
  return settings;
}

inline std::string origin_of(const ServerProcess& s) {
  return "http://localhost:" + std::to_string(s.port());
}

// Registers key through the challenge and registration routes.
inline void register_key(const ServerProcess& s, const Authenticator& key) {
  auto c = request("POST", s.base() + "/api/passkey/challenge");
  ASSERT_EQ(c.status, 200u) << c.body;
  auto challenge = nlohmann::json::parse(c.body)["challenge"].get<std::string>();
  auto r = send_json("POST", s.base() + "/api/passkey", key.registration(challenge, origin_of(s)));
  ASSERT_EQ(r.status, 200u) << r.body;
}

// An Allow signed by key over the prompt's challenge.
inline nlohmann::json allow_with(const ServerProcess& s, const Authenticator& key, const std::string& challenge,
                                 std::string origin = {}) {
  return {{"allow", true},
          {"assertion", key.assertion({.challenge = challenge, .origin = origin.empty() ? origin_of(s) : origin})}};
}

inline outside::Response decide(const ServerProcess& s, const std::string& id, const nlohmann::json& body) {
  return send_json("POST", s.base() + "/api/local/approvals/" + id, body);
}

}  // namespace corvantis::testing_support
