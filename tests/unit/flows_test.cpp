/*
 * Checks flows in two stages: flows::check, which returns a message for the first problem or
 * nothing, and flows::render, which turns a flow into the orchestrator's prompt. The small
 * builders make nodes and flows with fixed defaults, and those defaults reappear in the expected
 * messages and prompts. Rendered text is compared whole, between a constant head and constant
 * rules, so a change of wording in render has to be made here too.
 */
#include "coordination/flows.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

using flows::Edge;
using flows::Flow;
using flows::Node;

// Leaves preset unset, so render treats the step as one that needs a running agent.
Node agent(std::string id, std::string name, std::string note = "") {
  Node n;
  n.id = std::move(id);
  n.agent = std::move(name);
  n.note = std::move(note);
  return n;
}
Node preset(std::string id, std::string name, std::string note = "") {
  Node n;
  n.id = std::move(id);
  n.preset = std::move(name);
  n.note = std::move(note);
  return n;
}
// The default name Ship is the prefix of the per-flow messages in Validation and is quoted in
// kHead, so changing it breaks both.
Flow flow(std::vector<Node> nodes, std::vector<Edge> edges = {}, std::string name = "Ship") {
  return Flow{"f1", std::move(name), std::move(nodes), std::move(edges)};
}

// Turns the empty optional that check returns for a valid flow into "ok", so that a table row can
// hold either outcome as plain text.
std::string check_one(const Flow& f) {
  return flows::check({f}).value_or("ok");
}

TEST(Flows, Validation) {
  auto many = [](std::size_t n) {
    std::vector<Node> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(agent("s" + std::to_string(i), "a"));
    return v;
  };
  auto with_id = [](std::string id) {
    auto f = flow({agent("a", "x")});
    f.id = std::move(id);
    return f;
  };
  auto named = [](std::string name) { return flow({agent("a", "x")}, {}, std::move(name)); };
  // One message covers each way an edge can be wrong: a number of entries other than two or four,
  // a side that isn't accepted, an end that names no step, or a step joined to itself.
  const std::string two = "Ship: an arrow points at a step that isn't there";
  const std::string needs = "Ship: each step needs an agent or a preset, and notes of up to 4,000 characters";
  const std::string flow_msg = "a flow needs an id and a name of up to 80 characters";
  // Neither field is set here, which is refused, while empty_agent has its agent set to an empty
  // string and passes: check asks whether a value is present, not whether it has text.
  Node both_null;
  both_null.id = "n";
  Node empty_agent = agent("e", "");
  // Names count characters: 78 letters and two two-byte ones are 82 bytes but 80 characters, and
  // pass. Surrounding spaces count too, so 80 letters between two spaces are refused, and a name
  // of nothing but white space, the wide U+3000 included, is blank. Where a step has both a bad id
  // and an overlong agent, the message about needs comes first. Two steps may share an id.
  struct Case {
    const char* what;
    Flow f;
    std::string want;
  } cases[] = {
      {"id of 40", with_id(std::string(40, 'a')), "ok"},
      {"id of 41", with_id(std::string(41, 'a')), flow_msg},
      {"empty id", with_id(""), flow_msg},
      {"id with space", with_id("a b"), flow_msg},
      {"id with dot", with_id("a.b"), flow_msg},
      {"id not ASCII", with_id("\xc3\xa9"), flow_msg},
      {"name of 80 chars", named(std::string(78, 'n') + "\xc3\xa9\xc3\xa9"), "ok"},
      {"name of 81", named(std::string(81, 'n')), flow_msg},
      {"blank name", named(" \t\xe3\x80\x80"), flow_msg},
      {"80 with spaces around", named(" " + std::string(80, 'n') + " "), flow_msg},
      {"50 steps", flow(many(50)), "ok"},
      {"51 steps", flow(many(51)), "Ship: at most 50 steps"},
      {"empty agent", flow({empty_agent}), "ok"},
      {"neither agent nor preset", flow({both_null}), needs},
      {"note of 4000", flow({agent("a", "x", std::string(4000, 'n'))}), "ok"},
      {"note of 4001", flow({agent("a", "x", std::string(4001, 'n'))}), needs},
      {"agent of 40 bytes", flow({agent("a", std::string(40, 'x'))}), "ok"},
      {"agent of 41 bytes", flow({agent("a", std::string(41, 'x'))}), "Ship: step names are too long"},
      {"agent of 20 three-byte chars",
       flow({agent("a",
                   [] {
                     // Agent names are limited in bytes, unlike flow names: 20 characters of three
                     // bytes make 60, over the limit of 40.
                     std::string s;
                     for (int i = 0; i < 20; ++i) s += "\xe2\x82\xac";
                     return s;
                   }())}),
       "Ship: step names are too long"},
      {"preset of 24", flow({preset("a", std::string(24, 'p'))}), "ok"},
      {"preset of 25", flow({preset("a", std::string(25, 'p'))}), "Ship: step names are too long"},
      {"bad id before long agent", flow({agent("a b", std::string(50, 'x'))}), needs},
      {"edge", flow({agent("a", "x"), agent("b", "y")}, {{"a", "b"}}), "ok"},
      {"edge with sides", flow({agent("a", "x"), agent("b", "y")}, {{"a", "b", "r", "l"}}), "ok"},
      {"upper-case side", flow({agent("a", "x"), agent("b", "y")}, {{"a", "b", "R", "l"}}), two},
      {"long side", flow({agent("a", "x"), agent("b", "y")}, {{"a", "b", "right", "l"}}), two},
      {"three entries", flow({agent("a", "x"), agent("b", "y")}, {{"a", "b", "r"}}), two},
      {"one entry", flow({agent("a", "x"), agent("b", "y")}, {{"a"}}), two},
      {"to itself", flow({agent("a", "x"), agent("b", "y")}, {{"a", "a"}}), two},
      {"unknown end", flow({agent("a", "x"), agent("b", "y")}, {{"a", "c"}}), two},
      {"edge without steps", flow({}, {{"a", "b"}}), two},
      {"duplicate ids", flow({agent("a", "x"), agent("a", "y")}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_one(c.f), c.want) << c.what;

  // The 200 copies share the id f1 and still pass, so check does not ask for unique flow ids.
  std::vector<Flow> lots(200, flow({agent("a", "x")}));
  EXPECT_EQ(flows::check(lots), std::nullopt);
  lots.push_back(flow({}));
  // The list now has 201 flows and a first one with an empty id; the message about the number
  // shows that the total is checked before any single flow.
  lots[0].id = "";
  EXPECT_EQ(flows::check(lots), std::optional<std::string>("at most 200 flows"));
}

// The folder and the session name written into this text are the arguments that prompt() passes to
// render, so they have to change together.
const char* kRules =
    "## How to run it\n"
    "- Start by calling list_agents, then start every step that has nothing before it. A step is ready once every "
    "step before it has reported back; start all ready steps at once, they run in parallel.\n"
    "- To start a step: if an agent with exactly that session name is running, send_message to it. Otherwise "
    "spawn_session with cwd `/src/app` and the step's preset, without a name (spawn_session returns the new agent's "
    "name; use that from then on).\n"
    "- The message for a step holds, in this order: the kickoff brief, the step's instructions, the full results of "
    "every step before it, and this closing line: \"When you're done, call send_message with to=\\\"flow.ship-ab12\\\" "
    "and your complete results: what you did, what changed (files, branches, PRs, links), decisions, and anything left "
    "open. Don't call announce_done for this step; the orchestrator reports for the whole flow.\"\n"
    "- Then stop and wait. Results arrive as \"[corvantis] Message from <agent>\" turns. Don't poll, sleep, busy-wait "
    "or nag an agent that hasn't answered.\n"
    "- When a result arrives, record it, say which steps are done, running and waiting, and start every step that is "
    "now ready.\n"
    "- If an agent asks you something, answer from the brief and earlier results when you can; otherwise message_me "
    "(mode ask) with the question and your recommendation, and carry on with whatever isn't blocked. If a step reports "
    "failure or is clearly stuck, tell Halvo the same way and wait; never invent a result.\n"
    "- After the last step: call announce_done with a summary of the whole flow (each step's outcome, what changed, "
    "links) and reply here with the same summary.";

const char* kHead =
    "You are the orchestrator for the \"Ship\" workflow in Corvantis. Your session name is `flow.ship-ab12`. You don't "
    "do the work yourself: you hand each step to its agent, pass results downstream, and report at the end. Halvo's "
    "first message is the kickoff brief for this run.\n"
    "\n"
    "## The flow\n";

// Only qa is a known preset. Its description appears in brackets after the preset's name; a preset
// missing from this list is rendered by name alone.
std::string prompt(const Flow& f) {
  std::vector<presets::Preset> known = {{"qa", "tests and reviews", "sonnet", "", "", true, false}};
  return flows::render(f, "flow.ship-ab12", "/src/app", known);
}

// The note loses its outer white space but keeps its inner line break, and the second line is
// indented by three spaces to stay within the step. Dependencies are given by the agent's name,
// not by the step's id.
TEST(Flows, PromptWorkedExample) {
  auto f = flow({agent("a", "researcher", "  Find the three slowest endpoints.\nList them.  "), preset("b", "qa")},
                {{"a", "b"}});
  EXPECT_EQ(prompt(f), std::string(kHead) +
                           "1. **researcher** \u2014 agent `researcher` (must be running; if it isn't, tell Halvo with "
                           "message_me and wait); a start step.\n"
                           "   Instructions: Find the three slowest endpoints.\n   List them.\n"
                           "2. **qa** \u2014 spawn preset `qa` (tests and reviews); after `researcher`.\n"
                           "   Instructions: (no instructions: decide the task from the brief and the agent's role)\n"
                           "\n" +
                           kRules);
}

// C is the only step with nothing before it and comes first. A and B wait for each other, so
// neither ever becomes ready, and they follow in list order instead of being lost. The arrow from
// A to B is given twice and shows twice, in the order of the edges: x, writer, x. Notes of only
// white space count as no instructions.
TEST(Flows, PromptCycleAndBothKinds) {
  Node both = agent("C", "writer", "Draft.");
  both.preset = "unknown";
  auto f = flow({agent("A", "x", " "), agent("B", "y", "\t"), both}, {{"A", "B"}, {"B", "A"}, {"C", "B"}, {"A", "B"}});
  EXPECT_EQ(prompt(f), std::string(kHead) +
                           "1. **writer** \u2014 agent `writer` if it is running, else spawn preset `unknown`; a start "
                           "step.\n"
                           "   Instructions: Draft.\n"
                           "2. **x** \u2014 agent `x` (must be running; if it isn't, tell Halvo with message_me and "
                           "wait); after `y`.\n"
                           "   Instructions: (no instructions: decide the task from the brief and the agent's role)\n"
                           "3. **y** \u2014 agent `y` (must be running; if it isn't, tell Halvo with message_me and "
                           "wait); after `x` and `writer` and `x`.\n"
                           "   Instructions: (no instructions: decide the task from the brief and the agent's role)\n"
                           "\n" +
                           kRules);
}

// A flow without steps still renders: head, one blank line, rules.
TEST(Flows, PromptEmptyFlow) {
  EXPECT_EQ(prompt(flow({})), std::string(kHead) + "\n" + kRules);
}

TEST(Flows, StepOrder) {
  auto order = [](std::vector<Edge> edges) {
    auto text = prompt(flow({agent("A", "A"), agent("B", "B"), agent("C", "C")}, std::move(edges)));
    std::string out;
    // Each step line starts with a number, then ". **" and the name. That mark is four characters
    // long, so at + 4 is the first letter of the name, which is the whole name here. Neither kHead
    // nor kRules contains the mark, so only steps are picked up.
    for (std::size_t at = text.find(". **"); at != std::string::npos; at = text.find(". **", at + 1))
      out += text[at + 4];
    return out;
  };
  EXPECT_EQ(order({}), "ABC");
  EXPECT_EQ(order({{"C", "A"}, {"A", "B"}}), "CAB");
  // B and C are both free at the start, yet A comes before C: once B is placed, A is ready and
  // stands earlier in the list. The next step is the earliest ready one, not the rest of the same
  // level, which would give BCA.
  EXPECT_EQ(order({{"B", "A"}}), "BAC");
  // C is free and goes first; the two steps of the cycle follow in list order.
  EXPECT_EQ(order({{"A", "B"}, {"B", "A"}}), "CAB");
  // A malformed edge from a hand-edited file is passed over, not a crash.
  EXPECT_EQ(order({{"A"}}), "ABC");
}

}  // namespace
