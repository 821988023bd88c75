#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

// Reads the agent CLI's screen for the dialog of one open question: keys
// pressed into a session land in whatever it shows, so an answer presses
// them only when the screen shows that question's dialog, ready for them.
namespace corvantis::dialog {

enum class Shows {
  nothing,  // not that question's dialog, or not all of its options
  draft,    // its dialog, but the input box holds text, which keys would send
  pointer,  // its dialog, the pointer on row `row`
};

struct Seen {
  Shows shows = Shows::nothing;
  // The row under the pointer, from 1. Past the question's options it is
  // the CLI's own row for an answer typed in.
  std::size_t row = 0;
  bool operator==(const Seen&) const = default;
};

// `screen` is the terminal's visible text, a line per row; `question` is one
// element of an AskUserQuestion's `questions`. The options must show in
// order, each by its label (as far as the CLI wrapped or cut it) and all of
// them; the question counts as far as it is visible, which is all of it
// unless the top of the screen cut it off. Below the list only the CLI's
// own footer may show (with a draft, its input box too): a dialog with
// anything else under it is an old frame, not what takes the keys.
// `width` is the screen's columns when known (else 0): a row that reaches
// it was cut there, and shows its label by the label's start.
Seen recognise(std::string_view screen, const nlohmann::json& question, unsigned width = 0);

}  // namespace corvantis::dialog
