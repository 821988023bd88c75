#include "sessions/dialog.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/util.hpp"

namespace corvantis::dialog {
namespace {

constexpr std::string_view kPointer = "\u276f";  // the mark of the selected row, and of the input box
constexpr std::string_view kBar = "\u2502";      // the rule left of a question that takes several lines
constexpr std::string_view kCut = "\u2026";      // the end of a label cut to the width
constexpr std::string_view kDraftHint = "send or clear your message";

std::string_view left_trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Text without its white space: the CLI breaks a long question or label
// where the width ends, at a space or inside a word, so only the characters
// that are not space line up with the text it was given.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A numbered row of a list: "  ❯ 1. Red" or "    2. Green". Indented, so
// that a numbered prompt in the conversation above ("❯ 1. fix it") is not one.
struct Row {
  std::size_t line = 0;
  bool pointer = false;
  unsigned number = 0;
  std::string_view text;
};

std::optional<Row> row_at(std::size_t at, std::string_view line) {
  auto rest = left_trimmed(line);
  if (line.size() - rest.size() < 2) return std::nullopt;
  Row row{at, false, 0, {}};
  if (rest.starts_with(kPointer)) {
    row.pointer = true;
    rest = left_trimmed(rest.substr(kPointer.size()));
  }
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), row.number);
  if (ec != std::errc() || end == rest.data() || row.number == 0) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.starts_with(". ")) return std::nullopt;
  row.text = util::trim(rest.substr(2));
  if (row.text.empty()) return std::nullopt;
  return row;
}

// The columns a line takes: a column per character (the CLI's own marks
// take one each; a wide character makes a line look shorter, never longer).
std::size_t columns(std::string_view line) {
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Does the row show this label? Its text and the lines under it, up to the
// next row, begin with the whole label (wrapped over lines or not); or the
// row ends in "…", or at the screen's last column, and is the start of the
// label.
bool shows_label(const std::vector<std::string_view>& lines, const Row& row, std::size_t next_line,
                 std::string_view label, unsigned width) {
  const auto want = squeezed(label);
  if (want.empty()) return false;
  auto starts = [&](std::string_view shown) {
    const auto start = squeezed(shown);
    return !start.empty() && want.starts_with(start);
  };
  if (row.text.ends_with(kCut)) return starts(row.text.substr(0, row.text.size() - kCut.size()));
  auto seen = squeezed(row.text);
  for (auto l = row.line + 1; l < next_line && l < lines.size() && seen.size() < want.size(); ++l)
    seen += squeezed(lines[l]);
  if (seen.starts_with(want)) return true;
  return width > 0 && columns(lines[row.line]) == width && starts(row.text);
}

// Is the question on screen right above its first option? All of it, or,
// when it runs up to the top of the screen, as much of its end as shows.
bool shows_question(const std::vector<std::string_view>& lines, std::size_t first_option, std::string_view question) {
  if (first_option == 0) return false;
  std::size_t top = first_option - 1;
  std::string visible;
  if (left_trimmed(lines[top]).starts_with(kBar)) {
    while (top > 0 && left_trimmed(lines[top - 1]).starts_with(kBar)) --top;
    for (auto l = top; l < first_option; ++l) visible += left_trimmed(lines[l]).substr(kBar.size());
  } else {
    visible = lines[top];
  }
  const auto seen = squeezed(visible), want = squeezed(question);
  if (seen.empty()) return false;
  return top == 0 ? want.ends_with(seen) : want == seen;
}

bool blank(std::string_view line) {
  return util::trim(line).empty();
}

std::size_t indent(std::string_view line) {
  return line.size() - left_trimmed(line).size();
}

// The CLI's rule across the screen, with the session's name in it or not.
bool rule(std::string_view line) {
  return left_trimmed(line).starts_with("\u2500\u2500");
}

// "↑ 4 more lines", "+2 more options", or both: what a list too long for
// the pane left out.
bool more(std::string_view line) {
  const auto rest = left_trimmed(line);
  return (rest.starts_with("\u2191 ") && rest.find(" more line") != std::string_view::npos) ||
         (rest.starts_with("+") && rest.find(" more option") != std::string_view::npos);
}

// The keys the dialog takes, as the CLI lists them under it.
bool key_hint(std::string_view line) {
  const auto rest = left_trimmed(line);
  return rest.starts_with("\u2191/\u2193 to navigate") || rest.starts_with("enter to ") ||
         rest.find("esc to cancel") != std::string_view::npos;
}

enum class Below { footer, draft, other };

// What follows the list's last row: only the CLI's own footer when the
// dialog is what the terminal shows last and takes the keys. That is the
// row's wrapped text, what was left out, the hint (and the CLI's notes
// under it) and the rule; with text in the input box the hint asks to send
// or clear it, and the box and the status lines follow. The CLI indents
// all of these but its rules and its box. Anything else (a shell after the
// CLI was suspended, a conversation drawn after a resume) means the dialog
// is an old frame.
Below below_list(const std::vector<std::string_view>& lines, std::size_t last_row) {
  enum { body, left_out, hint, ruled, box, box_ruled } at = body;
  bool draft = false, gap = false;
  for (auto l = last_row + 1; l < lines.size(); ++l) {
    const auto line = lines[l];
    if (blank(line)) {
      gap = true;
      continue;
    }
    if (at == body && !gap && indent(line) > 4) continue;  // the row's wrapped label or its description
    if (at < left_out && more(line)) {
      at = left_out;
    } else if (at < hint && lower_ascii(line).find(kDraftHint) != std::string::npos) {
      at = hint;
      draft = true;
    } else if (at < hint && key_hint(line)) {
      at = hint;
    } else if (at == hint && rule(line)) {
      at = ruled;
    } else if (at == hint && indent(line) > 0) {
      continue;  // the CLI's notes to the right of its hint ("◐ medium · /effort")
    } else if (draft && at == ruled && line.starts_with(kPointer)) {
      at = box;
    } else if (at == box && rule(line)) {
      at = box_ruled;
    } else if ((at == box || at == box_ruled) && indent(line) > 0) {
      continue;  // the draft's further lines, then the status lines
    } else {
      return Below::other;
    }
  }
  if (at < hint) return Below::other;
  return draft ? Below::draft : Below::footer;
}

}  // namespace

Seen recognise(std::string_view screen, const nlohmann::json& question, unsigned width) {
  if (!question.is_object()) return {};
  const auto text = util::text_or_empty(question.value("question", nlohmann::json()));
  const auto options = question.value("options", nlohmann::json::array());
  if (!options.is_array() || options.empty()) return {};
  std::vector<std::string> labels;
  for (const auto& o : options)
    labels.push_back(o.is_object() ? util::text_or_empty(o.value("label", nlohmann::json())) : "");

  std::vector<std::string_view> lines;
  util::each_line(screen, [&](std::string_view line) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    lines.push_back(line);
  });
  std::vector<Row> rows;
  for (std::size_t l = 0; l < lines.size(); ++l)
    if (auto row = row_at(l, lines[l])) rows.push_back(*row);

  // The dialog is drawn last, below the conversation: the lowest list whose
  // rows count up from 1 and show the options in order.
  for (auto first = rows.size(); first-- > 0;) {
    if (rows[first].number != 1) continue;
    auto end = first + 1;
    while (end < rows.size() && rows[end].number == rows[end - 1].number + 1) ++end;
    if (end - first < labels.size()) continue;
    bool all = true;
    for (std::size_t i = 0; all && i < labels.size(); ++i) {
      const auto& row = rows[first + i];
      const auto next_line = first + i + 1 < end ? rows[first + i + 1].line : lines.size();
      all = shows_label(lines, row, next_line, labels[i], width);
    }
    if (!all || !shows_question(lines, rows[first].line, text)) continue;
    switch (below_list(lines, rows[end - 1].line)) {
      case Below::other:
        return {};
      case Below::draft:
        return {Shows::draft, 0};
      case Below::footer:
        break;
    }
    for (auto r = first; r < end; ++r)
      if (rows[r].pointer) return {Shows::pointer, r - first + 1};
    return {};
  }
  return {};
}

}  // namespace corvantis::dialog
