#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The agent's transcripts (one JSON-lines file per session under
// ~/.claude/projects): finding one, condensing its end into a tail summary,
// turning lines into dashboard turns and listing a session's sub-agents.
// Read only; the blocking functions may run on several threads at once.
namespace corvantis::transcript {

// The module's process state: src/app builds it and binds it once.
struct State {
  // A transcript's length and modification time.
  struct Stamp {
    std::uint64_t len;
    std::int64_t sec, nsec;
    bool operator==(const Stamp&) const = default;
  };
  // Each session's tail summary, with the stamp of the file it was made
  // from.
  struct Tails {
    std::mutex m;
    std::map<std::string, std::pair<Stamp, nlohmann::json>, std::less<>> map;
  } tails;
  // Where each session's transcript was found: every listing asks for every
  // live session, and searching all project folders for each costs a
  // look-up per folder. Misses are not kept, so a transcript that appears is
  // found on the next call.
  struct Where {
    std::filesystem::path projects, path;
  };
  struct Found {
    std::mutex m;
    std::map<std::string, Where, std::less<>> map;
  } found;
};
void bind(State& state);

// The first ~/.claude/projects/*/<id>.jsonl that exists. Blocking. A path
// once found is remembered while the file stays there.
std::optional<std::filesystem::path> transcript_of(std::string_view id);

// {model, effort, doing, last_task, ask} from the last 256 KiB of the
// transcript; cached per session while the file's length and time stay.
nlohmann::json tail_info(std::string_view id, const std::filesystem::path& path);

// transcript_of and tail_info together, with one look at a remembered
// file for both. Blocking.
std::optional<std::pair<std::filesystem::path, nlohmann::json>> located_tail(std::string_view id);
// Keeps only the cached summaries and paths of these sessions.
void prune_tails(const std::set<std::string>& keep);

// The JSON values of the lines of text; lines that do not parse are dropped.
std::vector<nlohmann::json> parse_jsonl(std::string_view text);
// The same, first dropping the first line when the text was cut from a
// longer file (that line is normally the end of an earlier one).
std::vector<nlohmann::json> tail_jsonl(std::string_view text, bool cut);

// The text of a line's message: the content text itself, or its text items
// joined by blanks; none when that is empty or of another kind.
std::optional<std::string> user_text(const nlohmann::json& line);

// A user or assistant line the dashboard shows (meta lines only from a peer).
bool conversational(const nlohmann::json& line);

// The dashboard turn for a line: queued commands become user turns.
std::optional<nlohmann::json> as_turn(nlohmann::json line);

// Cuts texts over 4,000 bytes and removes "signature" members, at any depth.
void slim(nlohmann::json& value);

// At most 12 sub-agent records of the session, newest first. Blocking.
nlohmann::json subagents(const std::filesystem::path& path);

}  // namespace corvantis::transcript
