// Transcript lines as the dashboard and the history search read them: the
// JSON-lines splitter, the tail summary of a file, turns, texts, titles,
// snippets and the search over a folder holding the input as a transcript.
#include "sessions/transcript.hpp"

#include <fstream>

#include "fuzz.hpp"
#include "overview/history.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto folder = fuzz::home() / ".claude" / "projects";
  static const auto path = [] {
    std::filesystem::create_directories(folder / "-work");
    return folder / "-work" / "6f1c2a4e-0000-4000-8000-000000000001.jsonl";
  }();
  fuzz::Input in(data, size);
  const auto flags = in.number<std::uint8_t>();
  const auto query = in.text(64);
  const auto text = in.rest();

  for (auto line : transcript::tail_jsonl(text, flags & 1)) {
    (void)transcript::user_text(line);
    (void)transcript::conversational(line);
    (void)history::texts(line);
    auto copy = line;
    transcript::slim(copy);
    (void)transcript::as_turn(std::move(line));
  }
  (void)history::collapse(text);
  (void)history::snippet(text, query);
  if (!text.empty()) (void)history::line_bounds(text, query.size() % text.size());

  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  transcript::prune_tails({});
  (void)transcript::tail_info("6f1c2a4e-0000-4000-8000-000000000001", path);
  (void)history::hit(path, 0, text, query);
  if (flags & 2) (void)history::recent(folder, 5);
  if (flags & 4) (void)history::search(folder, query, 5, {});
  return 0;
}
