/*
 * Checks the helpers that install the permission hook: the shell command, the port and key checks,
 * and the edit of the settings JSON. The command from hook_command is what with_hook inserts and
 * what has_hook looks for, so the tests pass the same string through all three. Everything runs on
 * values in memory; no settings file is touched.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;

TEST(Setup, HookCommandIsTheThreePiecesWithTheNumericPort) {
  // With the variable unset, wait is 90 and curl gives up after 95 seconds, so the server has time
  // to answer first. The closing "|| true" makes the command succeed even when curl fails.
  EXPECT_EQ(setup::hook_command(7777),
            "wait=\"${CORVANTIS_APPROVAL_WAIT:-90}\"; curl -sf --noproxy '*' -m \"$((wait + 5))\" -H "
            "'content-type: application/json' --data-binary @- "
            "\"http://127.0.0.1:7777/api/hook/permission?wait=$wait\" || true");
  // The whole text must be digits giving 1 to 65535: "77a" is not read as 77, and a sign or
  // leading space is refused.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {{"7777", 7777},        {"1", 1},
               {"65535", 65535},      {"65536", std::nullopt},
               {"0", std::nullopt},   {"", std::nullopt},
               {"77a", std::nullopt}, {"7777\"; rm -rf ~; \"", std::nullopt},
               {"+80", std::nullopt}, {" 80", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(setup::port_number(c.text), c.port) << c.text;
}

// An empty key is accepted, and so is a dotted one without the prefix. The no-break space literal
// is split because "b" is a hex digit and would otherwise join the escape before it.
TEST(Setup, KeyForms) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {"", true},
      {"sb_publishable_abc", true},
      {"eyJhbGciOiJIUzI1NiJ9.x.y", true},
      {"sb_publishable_a b", false},
      {"sb_publishable_a\xC2\xA0"
       "b",
       false},  // no-break space
      {"sb_secret_abc", false},
      {"pk_abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::key_ok(c.key, setup::kPublishablePrefix), c.ok) << c.key;
}

// Old entries of ours go, whatever their port, and a group left without commands goes with them.
// In the last case "Bash" keeps "other" and loses only our command, while the unknown "strange"
// stays in place.
TEST(Setup, WithHookKeepsOthersAndPutsOursOnceLast) {
  const auto cmd = setup::hook_command(4242);
  const json ours = {{"hooks", {{{"command", cmd}, {"timeout", 120}, {"type", "command"}}}}};
  struct Case {
    json before;
    json hooks;  // the PermissionRequest list after
  } cases[] = {
      {json::object(), {ours}},
      {json::array(), {ours}},
      {{{"hooks", "odd"}}, {ours}},
      {{{"hooks", {{"PermissionRequest", {{{"hooks", {{{"command", "~/bin/permission-request.sh"}}}}}}}}}}, {ours}},
      {{{"hooks",
         {{"PermissionRequest",
           {{{"matcher", "Bash"},
             {"hooks", {{{"command", "other"}}, {{"command", "curl http://127.0.0.1:1/api/hook/permission"}}}}},
            {{"hooks", json::array()}},
            "strange"}}}}},
       {{{"matcher", "Bash"}, {"hooks", {{{"command", "other"}}}}}, "strange", ours}},
  };
  // Taken by value because with_hook edits the JSON in place.
  for (auto c : cases) {
    setup::with_hook(c.before, cmd);
    EXPECT_EQ(c.before["hooks"]["PermissionRequest"], c.hooks) << c.before.dump();
    EXPECT_TRUE(setup::has_hook(c.before));
  }
  json kept = {{"model", "x"}, {"hooks", {{"Stop", {1}}}}};
  setup::with_hook(kept, cmd);
  EXPECT_EQ(kept["model"], "x");
  EXPECT_EQ(kept["hooks"]["Stop"], json{1});
  EXPECT_FALSE(setup::has_hook(json::object()));
  // Only the current command of ours counts as installed with it.
  const auto older = json::parse(R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"other"},
      {"command":"curl -sf \"http://127.0.0.1:4242/api/hook/permission?wait=$wait\" || true"}]}]}})");
  // Without a command, has_hook accepts any form of our hook. With one, the text must match
  // exactly and be ours, so "other" is false although it is present.
  EXPECT_TRUE(setup::has_hook(older));
  EXPECT_FALSE(setup::has_hook(older, cmd));
  EXPECT_FALSE(setup::has_hook(older, "other"));
  EXPECT_TRUE(setup::has_hook(kept, cmd));
  EXPECT_FALSE(setup::has_hook(kept, setup::hook_command(4243)));
  EXPECT_FALSE(setup::has_hook({{"hooks", {{"PermissionRequest", {{{"hooks", {{{"command", 5}}}}}}}}}}));
}

// The expected name is that of the test binary, so renaming the build target means changing it
// here.
TEST(Setup, SelfExeIsThisProgram) {
  auto exe = setup::self_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "unit_tests");
}

}  // namespace
