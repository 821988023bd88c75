/*
 * Gives sessions a model-made username and description, and stores titles set by hand.
 * maybe_name_session decides whether a session is due, claims its id and a slot, and spawns
 * name_task, which asks the model, parses the answer and writes the record. The bookkeeping lives
 * in the bound State, whose maps are guarded by its mutex, so bind must run before anything else
 * here that touches it. Titles changes read the file again and save it under the file's own lock,
 * because the map a caller passed in may be out of date by then.
 */
#include "overview/naming.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/store.hpp"
#include "platform/proc.hpp"
#include "sessions/oneshot.hpp"
#include "sessions/transcript.hpp"

namespace corvantis::naming {
namespace {

using nlohmann::json;
using util::member;

// A transcript is read only this far; a line cut off at the limit fails to parse as JSON and
// user_messages drops it.
constexpr std::size_t kHead = 131072;
// After a restart every unnamed session is due at once; a few `claude -p`
// at a time is all the machine should spend on titles.
constexpr int kMaxInFlight = 3;
// Unusable answers in a row after which the long wait applies.
constexpr int kUnusableLimit = 3;
// The long wait, ten minutes: set when the model gave no answer at all, and from the third
// unusable answer in a row.
constexpr std::int64_t kFailedWaitMs = 600000;

std::int64_t unusable_wait_ms() {
  return util::env_ms("CORVANTIS_NAMING_RETRY_MS", 30000);
}

bound::Bound<State> bound_state;

State& book() {
  return *bound_state;
}

// The casts matter: std::tolower is undefined for a negative char, which a byte of a UTF-8
// sequence can be.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Removes any run of the given characters from both ends, in whatever order they occur. The result
// is a view into s and lives no longer than its text.
std::string_view strip(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The value of the first line whose part before the colon is the key. Models like to add Markdown:
// in "**Name:** PixelPete" the key part "**Name" strips to "Name", and the rest, "** PixelPete",
// needs the second trim once its stars are gone. The first matching line decides even when its
// value is empty, and the result is then none.
std::optional<std::string> field(std::string_view reply, std::string_view key) {
  std::optional<std::string> out;
  bool found = false;
  util::each_line(reply, [&](std::string_view line) {
    if (found) return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (!ascii_ieq(strip(util::trim_space(line.substr(0, colon)), "*"), key)) return;
    found = true;
    auto v = util::trim_space(strip(util::trim_space(line.substr(colon + 1)), "\"*"));
    if (!v.empty()) out = std::string(v);
  });
  return out;
}

// Holds the answer to what the prompt asks for, since the model may ignore it: 1 to 24 characters,
// letters, digits and underscores.
bool username_ok(std::string_view s) {
  if (s.empty() || s.size() > 24) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// A "human" without "v" equal to 2 does not count, so such a session is named again and its name
// replaced. The integer test comes first because the JSON library would also find 2.0 equal to 2.
bool named(const json& rec) {
  return member(rec, "human").is_string() && member(rec, "v").is_number_integer() && member(rec, "v") == 2;
}

// The JSON library keeps signed and unsigned integers apart, and a number parsed from the file is
// unsigned when it is not negative, so both kinds are accepted. A missing, negative or fractional
// stage gives none.
std::optional<std::uint64_t> stage_of(const json& rec) {
  const auto& s = member(rec, "stage");
  if (s.is_number_unsigned()) return s.get<std::uint64_t>();
  if (s.is_number_integer() && s.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(s.get<std::int64_t>());
  return std::nullopt;
}

// Empty parts are left out, and at most the first four messages go in. The two-line reply it
// demands is the form parse_naming reads, so change the two together.
std::string prompt_for(const std::string& hint, const std::string& taken, const std::string& persona,
                       const std::vector<std::string>& messages) {
  std::string p =
      "Give this Claude Code session a username and a description, from what it was asked to do below.\n"
      "The name is a human-like online username, the kind a person picks for themselves, and it should be "
      "inventive and memorable: a pun, a rhyme, a nickname, a character, an alliterative handle or a mashup that "
      "hints at the job without spelling it out (an infrastructure job might be VizodIde or Cloudy_Withachance, "
      "making text sound human Da_Humanizer, a billing fix PennyPincher_ or Billy_TheKid, writing tests TestyTess, "
      "a CSS restyle PixelPete or Sir_Stylealot, a security review Warden_Wes; a spawned persona's own role comes "
      "first). Avoid plain Job+Name patterns and anything generic or corporate. Letters, digits and underscores "
      "only, no spaces, at most 24 characters. The description is 2 to 5 words in title case saying what the "
      "session is working on.\n";
  if (!hint.empty()) p += "Let the name's personality lean this way: " + hint + "\n";
  if (!taken.empty()) p += "These names are taken and must not be reused: " + taken + ".\n";
  p += "Reply with exactly two lines and nothing else:\nName: <username>\nDescription: <description>\n";
  if (!persona.empty()) p += "\nPersona it was spawned with: " + util::clip(persona, 200);
  for (std::size_t i = 0; i < messages.size() && i < 4; ++i)
    p += "\nMessage " + std::to_string(i + 1) + ": " + messages[i];
  return p;
}

// Owns copies of all that the background task needs, because the caller's arguments may be gone
// when it runs. The stage is how many namings were done when the job was made.
struct Job {
  std::string id, hint, taken, persona;
  std::vector<std::string> messages;
  std::uint64_t stage = 0;
};

// Ends a task: the id leaves BUSY and the slot is free again.
void release(const std::string& id) {
  auto& b = book();
  std::lock_guard lock(b.m);
  b.busy.erase(id);
}

std::atomic<int>& in_flight() {
  return book().in_flight;
}

// Under the titles file's lock: read, change the session's record, save. A
// damaged titles file is set aside (kept for the operator's hand-set titles)
// and the titles start afresh; one that cannot be read at all is left alone.
template <class F>
void change_record(const std::string& id, F change) {
  const auto path = titles_path();
  std::lock_guard lock(files::guard(path));
  auto titles = files::read_cache<json>(path);
  if (!titles) {
    logs::line("naming: {}", titles.error());
    return;
  }
  if (!titles->is_object()) *titles = json::object();
  auto& rec = (*titles)[id];
  if (!rec.is_object()) rec = json::object();
  // The record is a reference into the map, so the change can compare it with the other sessions
  // while it edits it, all under one lock.
  change(*titles, rec);
  titles_save(*titles);
}

runtime::task<void> name_task(std::shared_ptr<Job> job) {
  // Frees the id and the slot however the coroutine ends, by an exception too. Since the write is
  // awaited below, the session stays busy until its record has been dealt with.
  struct Done {
    std::string id;
    ~Done() {
      release(id);
      --in_flight();
    }
  } done{job->id};
  auto answer = co_await oneshot::haiku_text(prompt_for(job->hint, job->taken, job->persona, job->messages));
  auto write = [job, answer = std::move(answer)] {
    if (!answer) {
      change_record(job->id, [](json&, json& rec) { rec["retry_after"] = util::now_ms() + kFailedWaitMs; });
      return;
    }
    auto [name, desc] = parse_naming(*answer);
    bool usable = false;
    // Whether the name is free is judged here, on the map just read under the lock: another task
    // may have taken the name since the prompt listed those in use.
    change_record(job->id, [&](json& titles, json& rec) {
      const bool is_named = named(rec);
      // A description is required each time, a name only the first time. A session already named
      // keeps its name and gets just a new label.
      usable = desc && (is_named || (name && name_free(titles, job->id, name)));
      if (usable) {
        if (!is_named) {
          rec["human"] = *name;
          rec["v"] = 2;
        }
        rec["label"] = *desc;
        // Goes from 0 to 1 with the first naming and from 1 to 2 with the second, after which
        // maybe_name_session stops.
        rec["stage"] = job->stage + 1;
        return;
      }
      auto& b = book();
      // Taken while the titles file's lock is held. Keep that order: taking the file lock under
      // this mutex elsewhere could deadlock.
      std::lock_guard lock(b.m);
      const int tries = ++b.unusable[job->id];
      // A model that keeps answering badly for one session is asked again
      // only after the long wait.
      rec["retry_after"] = util::now_ms() + (tries >= kUnusableLimit ? kFailedWaitMs : unusable_wait_ms());
      // Forgetting the length lets a later pass look again once the wait is over, even if the
      // transcript has not grown.
      b.seen_len.erase(job->id);
    });
    if (usable) {
      auto& b = book();
      std::lock_guard lock(b.m);
      b.unusable.erase(job->id);
    }
  };
  co_await runtime::blocking(std::move(write));
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

void titles_save(const json& titles) {
  (void)store::write_atomic(titles_path(), util::dump(titles));
}

// The session's own record is skipped, so its present name does not count against it. With
// "PixelPete" held by another session, "pixelpete" is refused.
bool name_free(const json& titles, std::string_view id, const std::optional<std::string>& name) {
  if (!name) return false;
  if (!titles.is_object()) return true;
  for (const auto& [key, rec] : titles.items()) {
    if (key == id) continue;
    const auto& h = member(rec, "human");
    if (h.is_string() && ascii_ieq(h.get_ref<const std::string&>(), *name)) return false;
  }
  return true;
}

// The two parts fail separately: a name that breaks the rules is dropped, never repaired, while a
// long description is cut to 60.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_naming(std::string_view reply) {
  auto name = field(reply, "name");
  if (name && !username_ok(*name)) name.reset();
  auto desc = field(reply, "description");
  if (desc) desc = util::clip(*desc, 60);
  return {name, desc};
}

// The first model word found wins, and an effort outside those listed, such as "medium", adds
// nothing. When both parts exist they are joined with "; ".
std::string flavor(std::string_view model, std::string_view effort) {
  std::string m;
  if (model.find("fable") != std::string_view::npos)
    m = "old money, an aristocrat or grand title (Lord, Duchess, Baron, Sir, von)";
  else if (model.find("opus") != std::string_view::npos)
    m = "refined and well-bred, a professor, count or gentleman-scholar";
  else if (model.find("sonnet") != std::string_view::npos)
    m = "a capable middle-class professional, a tidy craftsperson";
  else if (model.find("haiku") != std::string_view::npos)
    m = "scrappy working-class street smarts, a hustler or tradesperson with a nickname";
  std::string e;
  if (effort == "low")
    e = "quick and breezy, no overthinking";
  else if (effort == "high" || effort == "xhigh" || effort == "max")
    e = "a deep thinker, pensive and erudite";
  if (m.empty()) return e;
  if (e.empty()) return m;
  return m + "; " + e;
}

std::vector<std::string> user_messages(const std::filesystem::path& transcript) {
  std::vector<std::string> out;
  std::ifstream f(transcript, std::ios::binary);
  if (!f) return out;
  std::string bytes(kHead, '\0');
  f.read(bytes.data(), static_cast<std::streamsize>(kHead));
  bytes.resize(static_cast<std::size_t>(f.gcount()));
  // The read may end inside a multi-byte character, so the text is made valid UTF-8 before it is
  // parsed.
  const auto text = proc::lossy_utf8(bytes);
  util::each_line(text, [&](std::string_view line) {
    json j = json_read::parse_or_discard(line);
    if (j.is_discarded() || !util::is_text(member(j, "type"), "user")) return;
    const auto& meta = member(j, "isMeta");
    if (meta.is_boolean() && meta.get<bool>()) return;
    auto t = transcript::user_text(j);
    if (!t) return;
    out.push_back(util::clip(util::trim_space(*t), 200));
  });
  return out;
}

int naming_in_flight() {
  return in_flight().load();
}

// The checks run from cheap to dear: the record, the wait, the cap and the file length come before
// the transcript is read.
void maybe_name_session(const json& titles, const std::string& id, std::string_view persona, std::string_view model,
                        std::string_view effort) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->hint = flavor(model, effort);
  // One arm is a temporary, so the conditional yields a copy, which the reference keeps alive to
  // the end of the function.
  const json& rec = titles.is_object() && titles.contains(id) ? titles[id] : json();
  if (named(rec)) {
    if (auto s = stage_of(rec)) job->stage = *s;
    if (job->stage >= 2) return;
  }
  const auto& retry = member(rec, "retry_after");
  // A signed value is compared as signed, because a negative one cast to unsigned would look like
  // a time far ahead.
  if (retry.is_number_integer() && !retry.is_number_unsigned() && retry.get<std::int64_t>() > util::now_ms()) return;
  if (retry.is_number_unsigned() && retry.get<std::uint64_t>() > static_cast<std::uint64_t>(util::now_ms())) return;
  // A session over the cap is left unseen so that a later snapshot tries it.
  if (in_flight().load() >= kMaxInFlight) return;
  const auto path = transcript::transcript_of(id);
  if (!path) return;
  struct stat st {};
  const std::uint64_t len = ::stat(path->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto& b = book();
  {
    std::lock_guard lock(b.m);
    // The length is noted before the read, so a session with too few messages is not read again
    // until its transcript changes size.
    auto [it, fresh] = b.seen_len.try_emplace(id, len);
    if (!fresh) {
      if (it->second == len) return;
      it->second = len;
    }
  }
  job->messages = user_messages(*path);
  // The first naming needs one message; the second waits for four, when there is more to describe.
  if (job->messages.size() < (job->stage == 0 ? 1u : 4u)) return;
  {
    std::lock_guard lock(b.m);
    if (b.busy.contains(id)) return;
    // The earlier look at the counter reserved nothing, and other callers may have passed it too.
    // With three running this makes four, so the slot is given back and the length forgotten, for
    // a later pass to try again.
    if (++in_flight() > kMaxInFlight) {
      --in_flight();
      b.seen_len.erase(id);
      return;
    }
    b.busy.insert(id);
  }
  // Only advice to the model, taken from the caller's copy of the map; name_free settles the
  // matter when the answer is saved.
  std::string taken;
  if (titles.is_object())
    for (const auto& [key, other] : titles.items()) {
      if (key == id) continue;
      const auto& h = member(other, "human");
      if (!h.is_string()) continue;
      if (!taken.empty()) taken += ", ";
      taken += h.get<std::string>();
    }
  job->taken = std::move(taken);
  job->persona = std::string(persona);
  runtime::spawn(name_task(std::move(job)), "naming");
}

runtime::task<http::Reply> post_local_rename(http::Request& req, Rename body) {
  const std::string id = req.param("id");
  // Only hex digits and hyphens, at most 64, so that no arbitrary text becomes a key of the titles
  // file.
  auto valid = [&] {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
      if (!std::isxdigit(c) && c != '-') return false;
    return true;
  };
  if (!valid()) co_return http::bad("bad session id");
  auto job = [id, name = std::move(body.name)]() -> http::Reply {
    const auto path = titles_path();
    std::lock_guard lock(files::guard(path));
    auto titles = files::read_cache<json>(path);
    if (!titles) return http::err500(titles.error());
    if (!titles->is_object()) *titles = json::object();
    auto& rec = (*titles)[id];
    if (!rec.is_object()) rec = json::object();
    // A blank name is stored as an empty text, which title_of passes over: the title falls back to
    // the automatic name, then the label.
    rec["rename"] = util::clip(util::trim_space(name), 80);
    // Unlike titles_save, a failed write reaches the operator as an error, and the file is
    // mirrored only after the local write succeeded.
    if (auto r = files::write_local(path, util::dump(*titles)); !r) return http::err500(r.error());
    store::mirror(path);
    auto t = title_of(*titles, id);
    return http::Reply::json(json{{"title", t ? json(*t) : json()}});
  };
  co_return co_await runtime::blocking(std::move(job));
}

}  // namespace corvantis::naming
