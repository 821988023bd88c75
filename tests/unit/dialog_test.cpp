// The question's dialog read off the agent CLI's screen. The screens under
// tests/fixtures/screens/ were captured from the pinned CLI in tmux
// (`capture-pane -p -J`) at the sizes in their names, against the model API
// stand-in; asks.json holds the question each one was asked.
#include "sessions/dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sessions/local_actions.hpp"
#include "support/paths.hpp"
#include "support/session_home.hpp"

using namespace corvantis;
using nlohmann::json;

namespace {

std::filesystem::path screens() {
  return std::filesystem::path(CORVANTIS_FIXTURES) / "screens";
}

json question_of(const std::string& ask) {
  static const json asks = json::parse(testing_support::read_text(screens() / "asks.json"));
  return asks.at(ask)["questions"][0];
}

std::string screen(const std::string& name) {
  auto text = testing_support::read_text(screens() / (name + ".txt"));
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A captured screen without its first `drop` lines and with `below` drawn
// under it: what the terminal shows once something else wrote below the
// CLI's last frame.
std::string screen(const std::string& name, std::size_t drop, const std::string& below) {
  std::string text = screen(name);
  for (; drop > 0 && !text.empty(); --drop) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  return text + below;
}

// The CLI stopped (ctrl+z) with its question up: the shell writes below
// its last frame and takes the keys.
const std::string suspended =
    "Claude Code is suspended. Run `fg` to bring it back\n"
    "[1]+  Stopped  claude\n"
    "user@box:~/project$ git push --force\n";

using dialog::Seen;
using dialog::Shows;

TEST(Dialog, CapturedScreens) {
  const Seen nothing{Shows::nothing, 0}, draft{Shows::draft, 0};
  auto on = [](std::size_t row) { return Seen{Shows::pointer, row}; };
  struct Case {
    const char* screen;
    const char* ask;
    Seen seen;
    std::size_t drop = 0;  // lines left out at the top
    std::string below{};   // text drawn under the screen
  } cases[] = {
      // The question and its options in full, the pointer on the first.
      {"colour-80x24", "colour", on(1)},  // a question over three lines
      {"database-80x24", "database", on(1)},
      {"database-40x24", "database", on(1)},
      {"rollout-200x50", "rollout", on(1)},  // long labels, long descriptions
      {"ledger-40x30", "ledger", on(1)},     // labels wrapped over two lines
      {"cache-80x24", "cache", on(1)},       // the question's start above the screen
      // The operator moved the pointer, or typed an answer of their own.
      {"colour-80x24-pointer-2", "colour", on(2)},
      {"rollout-200x50-pointer-2", "rollout", on(2)},
      {"ledger-40x30-pointer-3", "ledger", on(3)},
      {"colour-80x24-typed", "colour", on(4)},
      // Text in the input box: the CLI asks to send or clear it first.
      {"database-80x24-draft", "database", draft},
      {"rollout-200x50-draft", "rollout", draft},
      {"ledger-40x30-draft", "ledger", draft},  // the hint cut to the width
      {"which-200x50-draft", "which", draft},   // the CLI's effort beside the hint
      // A pane too small: options left out, or the question scrolled away.
      {"database-40x10", "database", nothing},
      {"database-80x8", "database", nothing},
      {"database-80x5", "database", nothing},
      // Resumed with the question still open: the CLI shows no dialog.
      {"database-80x24-resumed", "database", nothing},
      {"database-80x24-resumed-draft", "database", nothing},
      // The CLI's last frame with something else below it: the dialog is
      // not what takes the keys.
      {"database-80x24", "database", nothing, 4, suspended},
      {"database-80x24", "database", nothing, 1, "user@box:~/project$ \n"},
      {"database-80x24", "database", nothing, 1, "\u276f \n"},
      {"database-80x24", "database", nothing, 0, screen("database-80x24-resumed")},
      {"database-80x24-draft", "database", nothing, 0, suspended},
      {"colour-80x24-pointer-2", "colour", nothing, 3, suspended},
      // Another question's dialog: other labels, or the same labels under
      // another question.
      {"colour-80x24", "database", nothing},
      {"rollout-200x50", "ledger", nothing},
      {"ledger-40x30", "rollout", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + (c.below.empty() ? "" : " with text below") + " / " + c.ask);
    const auto seen = dialog::recognise(screen(c.screen, c.drop, c.below), question_of(c.ask));
    EXPECT_EQ(seen.shows, c.seen.shows);
    EXPECT_EQ(seen.row, c.seen.row);
  }
}

// The neighbours of a captured question: the screen stays, the question
// changes a little.
TEST(Dialog, AQuestionThatDiffersIsNotOnScreen) {
  const auto shown = screen("colour-80x24");
  auto edit = [](auto change) {
    auto q = question_of("colour");
    change(q);
    return q;
  };
  struct Case {
    const char* what;
    json question;
    Shows shows;
  } cases[] = {
      {"as asked", question_of("colour"), Shows::pointer},
      {"another question text", edit([](json& q) { q["question"] = "Which colour should the logo use?"; }),
       Shows::nothing},
      {"the question's last word", edit([](json& q) { q["question"] = q["question"].get<std::string>() + "!"; }),
       Shows::nothing},
      {"options in another order", edit([](json& q) { std::swap(q["options"][0], q["options"][1]); }), Shows::nothing},
      {"a label that goes on", edit([](json& q) { q["options"][0]["label"] = "Red, darker on hover"; }),
       Shows::nothing},
      {"one more option", edit([](json& q) {
         q["options"].push_back({{"label", "Type something else"}});
       }),
       Shows::pointer},
      {"two more options", edit([](json& q) {
         q["options"].push_back({{"label", "Type something else"}});
         q["options"].push_back({{"label", "Black"}});
       }),
       Shows::nothing},
      {"no options", edit([](json& q) { q["options"] = json::array(); }), Shows::nothing},
      {"a label that is no text", edit([](json& q) { q["options"][1]["label"] = 2; }), Shows::nothing},
      {"no question", json("Which colour?"), Shows::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dialog::recognise(shown, c.question).shows, c.shows);
  }
  EXPECT_EQ(dialog::recognise("", question_of("colour")).shows, Shows::nothing);
}

// The dialog drawn twice (a redraw below an older frame): the lower one is
// the one keys go to.
TEST(Dialog, TheLowestDialogCounts) {
  const auto moved = screen("colour-80x24-pointer-2"), first = screen("colour-80x24");
  EXPECT_EQ(dialog::recognise(first + moved, question_of("colour")), (Seen{Shows::pointer, 2}));
  EXPECT_EQ(dialog::recognise(moved + first, question_of("colour")), (Seen{Shows::pointer, 1}));
}

// A label longer than the pane, cut at its last column without a mark: it
// shows by its start, only where that column is the pane's edge.
TEST(Dialog, ALabelCutAtThePanesEdge) {
  const std::string shown =
      "  Which rollout?\n"
      "  \u276f 1. Blue-green deployment with a full\n"  // 40 columns
      "       Two environments\n"
      "    2. Canary release\n"
      "  enter to select \u00b7 esc to cancel\n";
  const json q = {
      {"question", "Which rollout?"},
      {"options",
       {{{"label", "Blue-green deployment with a full copy of the ledger"}}, {{"label", "Canary release"}}}}};
  EXPECT_EQ(dialog::recognise(shown, q, 40), (Seen{Shows::pointer, 1}));
  // The edge unknown, or elsewhere: the row may be the whole of another label.
  EXPECT_EQ(dialog::recognise(shown, q, 0).shows, Shows::nothing);
  EXPECT_EQ(dialog::recognise(shown, q, 41).shows, Shows::nothing);
  EXPECT_EQ(dialog::recognise(shown, q, 39).shows, Shows::nothing);
  // What shows must still be the label's start.
  auto other = q;
  other["options"][0]["label"] = "Blue-green deployment with a second copy";
  EXPECT_EQ(dialog::recognise(shown, other, 40).shows, Shows::nothing);
  // Through the answer's check, with the width the pane gives.
  EXPECT_TRUE(local_actions::ready_for_keys(terminal::Screen{"", shown, 40}, q));
  EXPECT_FALSE(local_actions::ready_for_keys(terminal::Screen{"", shown, 80}, q));
}

// What an answer makes of each screen and pane state: keys only onto the
// question's dialog, pointer on the first option; otherwise the reason.
TEST(Dialog, AnAnswerPressesOnlyWhereThePickIsCertain) {
  const std::string ok;
  struct Case {
    const char* mode;
    const char* screen;
    const char* ask;
    std::string reason;
    std::size_t drop = 0;
    std::string below{};
  } cases[] = {
      {"", "colour-80x24", "colour", ok},
      {"", "cache-80x24", "cache", ok},
      {"copy-mode", "colour-80x24", "colour", "the session's pane is scrolled back"},
      {"view-mode", "colour-80x24", "colour", "the session's pane is scrolled back"},
      {"clock-mode", "colour-80x24", "colour", "the question is not on the session's screen"},
      {"", "database-80x24-draft", "database", "the session's input box holds text"},
      {"", "colour-80x24-pointer-2", "colour", "another option is selected in the session"},
      {"", "colour-80x24-typed", "colour", "another option is selected in the session"},
      {"", "database-40x10", "database", "the question is not on the session's screen"},
      {"", "database-80x24-resumed-draft", "database", "the question is not on the session's screen"},
      {"", "database-80x24", "database", "the question is not on the session's screen", 4, suspended},
      // A dialog left above a resumed CLI's conversation and prompt.
      {"", "database-80x24", "database", "the question is not on the session's screen", 0,
       screen("database-80x24-resumed")},
      {"", "colour-80x24", "database", "the question is not on the session's screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + " in " + (*c.mode ? c.mode : "no mode"));
    auto r =
        local_actions::ready_for_keys(terminal::Screen{c.mode, screen(c.screen, c.drop, c.below)}, question_of(c.ask));
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (err::Error{err::Kind::conflict, c.reason}));
    }
  }
}

}  // namespace
