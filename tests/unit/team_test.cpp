/*
 * Pins down two texts: the name an agent gets from its preset and workspace, and the persona that
 * introduces its teammates. The roster uses the same naming rule, so a change to that rule shows
 * up in both tests. Everything is built in memory by two small helpers.
 */
#include "agents/team.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

// team holds preset names, which the persona looks up in the list of known presets.
settings::Workspace workspace(std::string name, std::vector<std::string> team = {}) {
  settings::Workspace ws;
  ws.id = "w1";
  ws.name = std::move(name);
  ws.team = std::move(team);
  return ws;
}

// The model and effort are fixed because no expectation here depends on them.
presets::Preset preset(std::string name, std::string role) {
  presets::Preset p;
  p.name = std::move(name);
  p.role = std::move(role);
  p.model = "opus";
  p.effort = "high";
  return p;
}

TEST(Team, AgentNames) {
  struct Case {
    const char* preset;
    const char* workspace;
    const char* want;
  } cases[] = {
      {"qa", "Growth & Ads", "qa.growth---ads"},
      {"qa", "  Ops  ", "qa.ops"},
      {"qa", "", "qa"},
      {"qa", "&&&", "qa"},
      // One "-" per character, not per byte; full lower-casing first.
      {"qa", "Café Ünïon", "qa.caf---n-on"},
      // The first 20 characters; a "-" that falls at the cut stays.
      {"qa", "abcdefghijklmnopqrs tuv", "qa.abcdefghijklmnopqrs-"},
      {"qa", "abcdefghijklmnopqrstuvwxyz", "qa.abcdefghijklmnopqrst"},
      // 19 + 1 + 20 = exactly 40: the usual rule.
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrs.abcdefghijklmnopqrst"},
      // Longer names keep 40 characters: the suffix gets shorter.
      {"release-coordinator-xyz", "Marketing Operations Team", "release-coordinator-xyz.marketing-operat"},
      {"abcdefghijklmnopqrstuvwxyz0123456789abc", "Ops", "abcdefghijklmnopqrstuvwxyz0123456789abc"},
  };
  // In "Growth & Ads" the two spaces and the "&" become one dash each, giving growth---ads. "&&&"
  // would leave nothing but dashes, so the suffix and its dot are dropped.
  for (const auto& c : cases) {
    const auto got = team::agent_name(c.preset, workspace(c.workspace));
    EXPECT_EQ(got, c.want) << c.preset << " / " << c.workspace;
    // The 40 matches the limit for registered names. A preset of 23 characters plus the dot leaves
    // 16 for "marketing-operat"; one of 39 leaves no room after the dot, so it stands alone.
    EXPECT_LE(got.size(), 40u) << got;
  }
}

TEST(Team, PersonaCarriesTheRoster) {
  const std::vector<presets::Preset> known = {preset("qa", "Tests things"), preset("ceo", "Decides"),
                                              preset("orchestrator", "Clashes")};
  // Unknown names are left out, and so is an agent that would take the
  // orchestrator's name (it is never started).
  auto ws = workspace("Growth & Ads", {"ceo", "ghost", "qa"});
  // The roster follows the order of the team, not of the known presets: ceo comes first although
  // qa is listed first there. The second argument decides which line is marked "(you)".
  const auto text = team::persona("Be careful.", "qa.growth---ads", ws, known);
  EXPECT_EQ(text,
            "Be careful.\n\n## Your swarm\nYou are qa.growth---ads, an always-on member of the \"Growth & Ads\" team "
            "in Corvantis. Your teammates:\n"
            "- ceo.growth---ads: Decides\n"
            "- qa.growth---ads (you): Tests things\n"
            "- orchestrator (if running): routes Halvo's WhatsApp messages to agents.\n"
            "Other agents come and go; list_agents shows who is running right now.\n"
            "- At the start of every new task, call list_agents and read_messages, and say which teammates the work "
            "touches.\n"
            "- Hand work that belongs to a teammate's role to them with send_message (by name) instead of doing it "
            "yourself; ask them when you need their view.\n"
            "- Do not message teammates just to chat or say hello. Reply to them when they message you.");

  // "!!" yields no suffix, so this preset's agent would be called plain "orchestrator"; it is
  // dropped, and the fixed closing line follows qa directly.
  auto bare = workspace("!!", {"qa", "orchestrator"});
  EXPECT_NE(team::persona("P", "qa", bare, known).find("Your teammates:\n- qa (you): Tests things\n- orchestrator (if"),
            std::string::npos);
}

}  // namespace
