// What the system does with the WhatsApp channel: messages from the phone,
// the orchestrator session, the ticker and the agents' own messages.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "coordination/bus.hpp"
#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "services/whatsapp.hpp"
#include "sessions/inject.hpp"
#include "sessions/launch.hpp"
#include "sessions/local_actions.hpp"
#include "sessions/registry.hpp"
#include "sessions/shutdown_all.hpp"
#include "sessions/spawn.hpp"

namespace corvantis::whatsapp {
using nlohmann::json;
using util::member;

namespace {

using registry::kOrchestrator;
constexpr std::size_t kMaxText = 4000;
constexpr std::size_t kMaxPerWindow = 6;
// Texts waiting for an orchestrator that is starting; more than this and the
// phone hears that they did not get through.
constexpr std::size_t kMaxQueue = 50;

constexpr std::string_view kPersona =
    "You are the Corvantis orchestrator. Halvo controls their agents from their phone through WhatsApp's \"Message "
    "yourself\" chat. Each WhatsApp message arrives as a user turn starting with [WhatsApp]. Answer every one with "
    "the corvantis message_me tool (Halvo only sees what you send there, never your normal replies). Keep messages "
    "short and phone-sized.\n\nRules:\n- Answer quick questions yourself (status: use list_agents, list_tasks, "
    "read_messages).\n- Anything needing more than a couple of tool calls: delegate. Send it to the agent that "
    "already owns that work with send_message, or start one with spawn_session (use a preset such as "
    "staff-engineer, ceo or ciso when one fits, else write it a persona; tell it to report back with announce_done, "
    "and to use message_me if it needs Halvo). Then tell Halvo who has it.\n- Never do the coding yourself; you are "
    "the router. Don't edit files.\n- Keep a task on the corvantis board for each open thread (who owns it, what's "
    "waiting), so a fresh orchestrator can pick up where you left off. When you start, read the board and recent "
    "messages first.\n- When your context gets about half full, write your open threads to the board and say so; "
    "Halvo can restart you from Corvantis.";

constexpr std::string_view kFirstPrompt =
    "You've just started. Read the corvantis board (list_tasks) and recent messages (read_messages) to pick up any "
    "open threads, then wait for WhatsApp messages.";

using Queue = Routing::Queue;
using Rate = Routing::Rate;

bound::Bound<Routing> bound_routing;

Queue& the_queue() {
  return bound_routing->queue;
}
Rate& rate() {
  return bound_routing->rate;
}
runtime::AsyncMutex& launching() {
  return bound_routing->launching;
}
runtime::AsyncMutex& delivering() {
  return bound_routing->delivering;
}

using registry::LocalSession;
using Sessions = std::vector<LocalSession>;

bool is_orchestrator(const LocalSession& session) {
  return registry::is_orchestrator(session.name);
}

// The id of the session's open question, or null.
const json& ask_id(const LocalSession& session) {
  static const json none;
  return session.ask ? member(*session.ask, "id") : none;
}

// A session's id as the listing has it, whatever its type, for comparing
// with ids that bus messages and log entries carry.
json id_of(const LocalSession& session) {
  return record::raw(session, &LocalSession::id);
}

// A bus message names its sender by the username, which for the
// orchestrator is not its session name; either, or its id, marks it.
bool is_orchestrators(const json& message, const Sessions& sessions) {
  const auto& from_name = member(message, "from_name");
  if (util::is_text(from_name, kOrchestrator) || util::is_text(from_name, registry::kOrchestratorTitle)) return true;
  for (const auto& s : sessions)
    if (is_orchestrator(s) && id_of(s) == member(message, "from")) return true;
  return false;
}

std::optional<LocalSession> find_orchestrator(const Sessions& sessions) {
  for (const auto& s : sessions)
    if (is_orchestrator(s)) return s;
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

// A system notice to the phone, as a reply to the operator's message.
runtime::task<void> answer(std::string text, std::optional<std::string> quoted) {
  (void)co_await say(std::move(text), json::object(), "system", std::nullopt, std::move(quoted));
}

json incoming(std::string_view kind, const std::string& text, const std::string& agent, const json& sid,
              const json& event) {
  json e = json::object();
  e["dir"] = "in";
  e["kind"] = kind;
  e["text"] = text;
  e["agent"] = agent;
  if (!sid.is_null()) e["sid"] = sid;
  e["wa_id"] = member(event, "id");
  return e;
}

bool keeper_on() {
  return util::env("CORVANTIS_WA_KEEP_ORCHESTRATOR").value_or("1") != "0";
}

// Hands the queued texts to the orchestrator, oldest first; on the first
// failure the rest go back in front of what arrived meanwhile. True when
// every one got through. Under delivering().
runtime::task<bool> flush(LocalSession orchestrator) {
  std::deque<std::string> taken;
  {
    auto& q = the_queue();
    std::lock_guard g(q.mu);
    taken.swap(q.texts);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto sent = co_await inject::inject(orchestrator.id.value_or(""), taken[i]);
    if (sent) continue;
    auto& q = the_queue();
    std::lock_guard g(q.mu);
    std::deque<std::string> back(taken.begin() + static_cast<long>(i), taken.end());
    back.insert(back.end(), q.texts.begin(), q.texts.end());
    q.texts.swap(back);
    co_return false;
  }
  co_return true;
}

runtime::task<void> tick(std::uint64_t& cursor, std::optional<std::set<std::string>>& announced, bool keep) {
  const auto sessions = co_await registry::live();
  if (link_state().state != "open") {
    if (keep) (void)co_await ensure_orchestrator(sessions);
    co_return;
  }

  // New questions; the first open tick only learns what already waits.
  std::vector<const LocalSession*> asking;
  std::set<std::string> current;
  for (const auto& s : sessions) {
    const auto& asked = ask_id(s);
    if (!asked.is_string()) continue;
    asking.push_back(&s);
    current.insert(s.id.value_or("") + ":" + asked.get<std::string>());
  }
  const auto previous = announced ? *announced : current;
  announced = current;
  for (const auto* s : asking) {
    const auto& ask = *s->ask;
    const auto key = s->id.value_or("") + ":" + member(ask, "id").get<std::string>();
    if (previous.contains(key)) continue;
    auto [text, n] = ask_text(ask);
    json extra = {{"ask", member(ask, "id")}, {"options", n}};
    std::optional<LocalSession> agent = *s;
    (void)co_await say(std::move(text), std::move(extra), "needs", std::move(agent), std::nullopt);
  }

  // Agents that announced they are finished.
  const auto mark = cursor;
  auto read_bus = [mark] { return bus::after(mark); };
  const auto messages = co_await runtime::blocking(std::move(read_bus));
  for (const auto& m : messages) {
    if (auto seq = unsigned_of(member(m, "seq"))) cursor = *seq;
    if (!util::is_text(member(m, "kind"), "done") || is_orchestrators(m, sessions)) continue;
    std::optional<LocalSession> agent;
    for (const auto& s : sessions)
      if (id_of(s) == member(m, "from")) {
        agent = s;
        break;
      }
    if (!agent)
      agent = record::from_json<LocalSession>(json{{"id", member(m, "from")}, {"name", member(m, "from_name")}});
    std::string finished = "Finished: " + util::text_or_empty(member(m, "text"));
    (void)co_await say(std::move(finished), json::object(), "done", std::move(agent), std::nullopt);
  }

  std::optional<LocalSession> orchestrator;
  if (keep)
    orchestrator = co_await ensure_orchestrator(sessions);
  else
    orchestrator = find_orchestrator(sessions);
  if (!orchestrator) co_return;
  auto held = co_await delivering().lock();
  (void)co_await flush(std::move(*orchestrator));
}

// What follows the routing of a message at its own pace: a text to the
// phone (none when empty), as an answer to `quoted`, then an orchestrator
// start from the session list when a text waits for one.
struct After {
  std::string text;
  std::optional<std::string> quoted;
  std::optional<Sessions> start;
};

runtime::task<void> follow(After after) {
  if (!after.text.empty()) co_await answer(std::move(after.text), std::move(after.quoted));
  if (after.start) (void)co_await ensure_orchestrator(std::move(*after.start));
}

// Delivers a text to the listed orchestrator after what waits for it, or
// queues it.
runtime::task<After> hand_to_orchestrator(std::string text, Sessions sessions, std::optional<std::string> quoted) {
  const auto orchestrator = find_orchestrator(sessions);
  {
    auto held = co_await delivering().lock();
    if (orchestrator) {
      const bool clear = co_await flush(*orchestrator);
      // Its socket failed this once: the text waits in the queue, which
      // every open tick hands to the listed orchestrator, so it is not lost.
      if (clear) {
        const auto sent = co_await inject::inject(orchestrator->id.value_or(""), text);
        if (sent) co_return After{};
      }
    }
    std::optional<std::size_t> full;
    {
      auto& q = the_queue();
      std::lock_guard g(q.mu);
      if (q.texts.size() >= kMaxQueue)
        full = q.texts.size();
      else
        q.texts.push_back(std::move(text));
    }
    if (full)
      co_return After{
          fmt::format("Couldn't reach the orchestrator: it is still starting and {} messages already wait for it",
                      *full),
          std::move(quoted), std::move(sessions)};
  }
  co_return After{std::string("The orchestrator is starting; your message is queued."), std::nullopt,
                  std::move(sessions)};
}

// A message's delivery as its routing decided it: the recipient's queue
// (a session's id, none for the orchestrator) and the delivery itself.
struct Routed {
  std::optional<std::string> recipient;
  runtime::task<void> delivery;
};

// Each delivery gives what follows it, which runs beside the recipient's
// next deliveries.
runtime::task<void> deliver_to_orchestrator(std::string text, Sessions sessions, std::optional<std::string> quoted) {
  auto after = co_await hand_to_orchestrator(std::move(text), std::move(sessions), std::move(quoted));
  runtime::spawn(follow(std::move(after)), "whatsapp route");
}

runtime::task<void> deliver_pick(std::string id, std::uint64_t pick, std::string who,
                                 std::optional<std::string> quoted) {
  const local_actions::PickBody choice{pick - 1};
  auto picked = co_await local_actions::answer(std::move(id), choice);
  std::string said = picked ? fmt::format("Picked {} for {}.", pick, who)
                            : fmt::format("Couldn't pick for {}: {}", who, picked.error().text);
  runtime::spawn(follow(After{std::move(said), std::move(quoted), std::nullopt}), "whatsapp route");
}

runtime::task<void> deliver_reply(std::string id, std::string text, std::string who,
                                  std::optional<std::string> quoted) {
  auto sent = co_await inject::inject(std::move(id), std::move(text));
  if (sent) co_return;
  std::string said = fmt::format("Couldn't reach {}: {}", who, sent.error().text);
  runtime::spawn(follow(After{std::move(said), std::move(quoted), std::nullopt}), "whatsapp route");
}

// Records a message from the phone and decides its recipient and delivery.
runtime::task<Routed> route(json event) {
  const auto message = util::first_chars(util::trim_space(util::text_or_empty(member(event, "text"))), kMaxText);
  const auto quoted_id = util::text_of(member(event, "id"));

  std::optional<json> quoted;
  if (const auto& q = member(event, "quoted"); q.is_string()) {
    auto find = [q] {
      const auto entries = log_copy();
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (member(*it, "wa_id") == q) return std::optional<json>(*it);
      return std::optional<json>();
    };
    quoted = co_await runtime::blocking(std::move(find));
  }
  auto sessions = co_await registry::live();

  if (!quoted || !member(*quoted, "sid").is_string()) {
    (void)record(incoming("command", message, std::string(kOrchestrator), json(), event));
    std::string text = "[WhatsApp] " + message;
    co_return Routed{std::nullopt, deliver_to_orchestrator(std::move(text), std::move(sessions), quoted_id)};
  }
  const auto& q = *quoted;
  const auto who = util::text_of(member(q, "agent")).value_or("?");
  const LocalSession* session = nullptr;
  for (const auto& s : sessions)
    if (id_of(s) == member(q, "sid")) {
      session = &s;
      break;
    }
  if (!session) {
    (void)record(incoming("command", message, std::string(kOrchestrator), json(), event));
    std::string text = fmt::format("[WhatsApp] (a reply to {}, which is no longer running; it had said: {})\n{}", who,
                                   util::text_or_empty(member(q, "text")), message);
    co_return Routed{std::nullopt, deliver_to_orchestrator(std::move(text), std::move(sessions), quoted_id)};
  }

  (void)record(incoming("reply", message, who, id_of(*session), event));
  std::string id = session->id.value_or("");
  // A reply to the orchestrator's own message joins the orchestrator's
  // queue, so it cannot overtake a message sent to it just before.
  const std::optional<std::string> recipient = is_orchestrator(*session) ? std::nullopt : std::optional(id);
  const auto& announced_ask = member(member(q, "extra"), "ask");
  const auto pick = parse_pick(message);
  const auto options = unsigned_of(member(member(q, "extra"), "options")).value_or(0);
  if (pick && announced_ask.is_string() && ask_id(*session) == announced_ask && *pick >= 1 && *pick <= options)
    co_return Routed{recipient, deliver_pick(id, *pick, who, quoted_id)};
  std::string text = fmt::format(
      "[WhatsApp] Halvo replied to your message:\n{}\n\nAnswer with the message_me tool if they need to hear back.",
      message);
  co_return Routed{recipient, deliver_reply(id, std::move(text), who, quoted_id)};
}

// Runs one recipient's deliveries in the order they were queued; ends, and
// its queue goes, once none waits.
runtime::task<void> deliver(std::optional<std::string> recipient) {
  auto& d = bound_routing->deliveries;
  for (;;) {
    std::optional<runtime::task<void>> next;
    {
      std::lock_guard g(d.mu);
      auto at = d.queues.find(recipient);
      if (at->second.empty()) {
        d.queues.erase(at);
        co_return;
      }
      next.emplace(std::move(at->second.front()));
      at->second.pop_front();
    }
    try {
      co_await std::move(*next);
    } catch (const std::exception& e) {
      // One delivery that fails must not hold up the rest.
      logs::line("whatsapp route: {}", e.what());
    }
  }
}

// Queues a delivery after the recipient's earlier ones, and starts their
// runner when none runs.
void enqueue(Routed routed) {
  auto& d = bound_routing->deliveries;
  {
    std::lock_guard g(d.mu);
    auto [at, fresh] = d.queues.try_emplace(routed.recipient);
    at->second.push_back(std::move(routed.delivery));
    if (!fresh) return;
  }
  try {
    runtime::spawn(deliver(routed.recipient), "whatsapp route");
  } catch (...) {
    // No runner: the queue would hold its messages for good. Said by the
    // caller, as any failure to route.
    std::lock_guard g(d.mu);
    d.queues.erase(routed.recipient);
    throw;
  }
}

// Routes the waiting messages one after another: each is recorded and its
// recipient decided in the bridge's order, and its delivery queued for that
// recipient; ends when none waits.
runtime::task<void> drain() {
  auto& in = bound_routing->incoming;
  for (;;) {
    json event;
    {
      std::lock_guard g(in.mu);
      if (in.events.empty()) {
        in.draining = false;
        co_return;
      }
      event = std::move(in.events.front());
      in.events.pop_front();
    }
    try {
      enqueue(co_await route(std::move(event)));
    } catch (const std::exception& e) {
      // One message that cannot be routed must not hold up the rest.
      logs::line("whatsapp route: {}", e.what());
    }
  }
}

}  // namespace

void bind(Routing& routing) {
  bound_routing.bind(routing);
}

const std::string_view ORCHESTRATOR_PATTERN = "(^|[[:space:]])--name orchestrator([[:space:]]|$)";

std::string label(const LocalSession& session) {
  if (session.name) return *session.name;
  if (session.id) return util::first_chars(*session.id, 8);
  return "?";
}

std::pair<std::string, std::uint64_t> ask_text(const json& ask) {
  const auto& questions = member(ask, "questions");
  std::string text = "Needs you:";
  if (questions.is_array()) {
    for (const auto& q : questions) {
      text += "\n" + util::text_or_empty(member(q, "question"));
      const auto& options = member(q, "options");
      if (!options.is_array()) continue;
      std::size_t k = 0;
      for (const auto& o : options) text += fmt::format("\n{}. {}", ++k, util::text_or_empty(member(o, "label")));
    }
  }
  std::uint64_t n = 0;
  if (questions.is_array() && questions.size() == 1 && member(questions[0], "multiSelect") != json(true)) {
    const auto& options = member(questions[0], "options");
    n = options.is_array() ? options.size() : 0;
  }
  text += n == 0 ? "\n\nAnswer in its terminal; a swipe-reply reaches the agent as a message."
                 : "\n\nSwipe-reply with a number, or with text to tell the agent something.";
  return {text, n};
}

std::optional<std::uint64_t> parse_pick(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::size_t queued() {
  auto& q = the_queue();
  std::lock_guard g(q.mu);
  return q.texts.size();
}

void arrived(json event) {
  auto& in = bound_routing->incoming;
  {
    std::lock_guard g(in.mu);
    in.events.push_back(std::move(event));
    if (in.draining) return;
    in.draining = true;
  }
  runtime::spawn(drain(), "whatsapp route");
}

runtime::task<void> to_orchestrator(std::string text, Sessions sessions, std::optional<std::string> quoted) {
  auto after = co_await hand_to_orchestrator(std::move(text), std::move(sessions), std::move(quoted));
  co_await follow(std::move(after));
}

runtime::task<bool> orchestrator_process_running() {
  child::Spec pgrep;
  pgrep.argv = {"pgrep", "-u", std::to_string(::geteuid()), "-f", std::string(ORCHESTRATOR_PATTERN)};
  pgrep.timeout = std::chrono::milliseconds(5000);
  const auto found = co_await child::exec(std::move(pgrep));
  if (!found || !found->ok()) co_return false;
  // Another HOME's orchestrator (a second install, a test's) is not ours
  // and must not keep ours from starting.
  auto ours = [out = found->out] {
    std::error_code ec;
    const auto home = util::home();
    bool any = false;
    util::each_line(out, [&](std::string_view line) {
      std::int64_t pid = 0;
      const auto t = util::trim_space(line);
      auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), pid);
      if (any || err != std::errc{} || end != t.data() + t.size()) return;
      const auto theirs = proc::environment_value(pid, "HOME");
      any = theirs && (*theirs == home.string() || std::filesystem::equivalent(*theirs, home, ec));
    });
    return any;
  };
  co_return co_await runtime::blocking(std::move(ours));
}

runtime::task<std::optional<LocalSession>> ensure_orchestrator(Sessions sessions) {
  // (No declarations in conditions around co_await: g++ 12 destroys them twice.)
  auto found = find_orchestrator(sessions);
  if (found) co_return found;
  if (shutdown_all::ACTIVE) co_return std::nullopt;
  auto held = co_await launching().lock();
  const auto retry = util::env_ms("CORVANTIS_WA_ORCHESTRATOR_RETRY_MS", 180000);
  if (util::now_ms() - link_state().orchestrator_launch < retry) co_return std::nullopt;

  const bool running = co_await orchestrator_process_running();
  if (running) co_return std::nullopt;

  set(Mutation::orchestrator_launched);
  auto prepare = [] {
    std::error_code ec;
    const auto folder = util::home() / ".corvantis" / "orchestrator";
    std::filesystem::create_directories(folder, ec);
    if (!spawn::records().contains(std::string(kOrchestrator)))
      (void)spawn::register_spawn(std::string(kOrchestrator), std::string(kPersona));
    return util::valid_utf8(folder.string()) ? folder.string() : std::string("/tmp");
  };
  auto folder = co_await runtime::blocking(std::move(prepare));
  launch::LaunchSpec spec;
  spec.model = "sonnet";
  spec.prompt = std::string(kFirstPrompt);
  spec.persona = std::string(kPersona);
  spec.name = std::string(kOrchestrator);
  spec.dir = std::move(folder);
  const auto started = co_await launch::launch_tab(std::move(spec));
  if (!started) set(Mutation::orchestrator_failed, utf8::lossy(started.error().text));
  co_return std::nullopt;
}

runtime::task<void> ticker() {
  const std::chrono::milliseconds every(util::env_ms("CORVANTIS_WA_TICK_MS", 10000));
  // The test suite's servers run no orchestrator unless a test asks for one.
  const bool keep = keeper_on();
  std::uint64_t cursor = 0;
  {
    auto read_bus = [] { return bus::after(0); };
    const auto messages = co_await runtime::blocking(std::move(read_bus));
    if (!messages.empty()) cursor = unsigned_of(member(messages.back(), "seq")).value_or(0);
  }
  std::optional<std::set<std::string>> announced;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    try {
      co_await tick(cursor, announced, keep);
    } catch (const std::exception& e) {
      // One bad tick must not end the ticker.
      logs::line("whatsapp ticker: {}", e.what());
    }
    next += every;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    co_await runtime::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
  }
}

runtime::task<http::Reply> post_wa_me(http::Request&, Me body) {
  auto state = co_await runtime::blocking([] { return settings::load_state(); });
  if (!state) co_return http::reply(state.error());
  if (!state->agent_chat) co_return http::Reply::text(403, "agent messaging is turned off in corvantis Settings");
  if (link_state().state != "open")
    co_return http::Reply::text(503, "WhatsApp isn't connected; open the WhatsApp app in corvantis");
  const std::string text(util::trim_space(body.text));
  if (text.empty() || text.size() > kMaxText) co_return http::bad("text must be 1-4000 bytes");
  const auto sessions = co_await registry::live();
  const auto me = registry::caller(sessions, body.from, body.ppid);
  if (!me) co_return http::bad("can't tell which session you are; is this a running local Claude Code session?");
  {
    const auto window = util::env_ms("CORVANTIS_WA_RATE_MS", 60000);
    const auto now = util::now_ms();
    auto& r = rate();
    std::lock_guard g(r.mu);
    auto& times = r.sent[me->id.value_or("")];
    std::erase_if(times, [&](std::int64_t t) { return now - t >= window; });
    if (times.size() >= kMaxPerWindow)
      co_return http::Reply::text(429, "at most 6 messages a minute; batch your updates into one");
    times.push_back(now);
  }
  const bool ask = body.mode == "ask";
  std::string out = ask ? text + "\n\n(swipe-reply to answer)" : text;
  std::string kind = ask ? "ask" : "tell";
  std::optional<LocalSession> agent = *me;
  auto sent = co_await say(std::move(out), json::object(), std::move(kind), std::move(agent), std::nullopt);
  if (!sent) co_return http::Reply::text(502, sent.error());
  json reply = json::object();
  reply["sent"] = true;
  reply["seq"] = member(*sent, "seq");
  reply["note"] = ask ? "Halvo's swipe-reply will arrive as a new message in this session." : "";
  co_return http::Reply::json(reply);
}

}  // namespace corvantis::whatsapp
