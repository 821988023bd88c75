#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "sessions/registry.hpp"

// The operator's phone over WhatsApp: a bridge program (whatsapp/bridge.mjs
// under the source folder, run with node) linked to the operator's own
// number, supervised here; what is sent and received goes through its
// "Message yourself" chat and is kept in ~/.corvantis/whatsapp.json. Messages
// from the phone reach the agent they answer, or the standing "orchestrator"
// session, which the ticker keeps running.
namespace corvantis::whatsapp {

// The link state; it lives as long as the process.
struct Wa {
  std::string state = "off";
  std::optional<std::string> qr, me, error;
  std::int64_t started = 0, opened = 0, lost = 0;
  std::int64_t orchestrator_launch = 0;  // when an orchestrator start was last attempted
  std::uint32_t restarts = 0;
};

// The module's process state: src/app builds it and binds it once; worker
// threads use it until the process ends.
struct State {
  struct Link {
    std::mutex mu;
    Wa wa;
  } link;

  // Waiting sends by request number. The channel is thread-safe: the answer
  // comes from the supervisor's thread while the sender waits on its own.
  using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                    std::expected<std::string, std::string>)>;
  struct Pending {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Answer>> waiters;
  } pending;

  // The bridge's standard input, held across the write of one line.
  struct Input {
    runtime::AsyncMutex mu;
    std::shared_ptr<boost::asio::posix::stream_descriptor> pipe;  // under mu
  } input;

  // The log in memory, and the one writer that puts it on disk. A write
  // copies the newest state when it starts, so the file only ever moves
  // forward.
  struct Log {
    std::mutex mu;
    bool loaded = false;
    std::vector<nlohmann::json> entries;
    bool dirty = false;    // changed since the writer last copied it
    bool writing = false;  // a writer runs on the blocking pool
  } log;
};
void bind(State& state);

// What the message routes hold: the messages waiting for the orchestrator,
// each agent's recent sends to the phone, and the one check-and-launch of
// the orchestrator at a time (the ticker and the routing of a message must
// never both start one). Built by src/app and bound once.
struct Routing {
  struct Queue {
    std::mutex mu;
    std::deque<std::string> texts;
  } queue;
  struct Rate {
    std::mutex mu;
    std::map<std::string, std::vector<std::int64_t>> sent;
  } rate;
  runtime::AsyncMutex launching;
  // One delivery to the orchestrator at a time, the queue's before a new
  // text's, so that it gets the texts in the order they came.
  runtime::AsyncMutex delivering;
  // Messages from the phone in the order the bridge wrote them, taken by one
  // drainer at a time.
  struct Incoming {
    std::mutex mu;
    std::deque<nlohmann::json> events;
    bool draining = false;
  } incoming;
  // Routed messages waiting for their delivery, one queue per recipient: a
  // session's id, or none for the orchestrator (running, starting or
  // absent). A queue is there while its deliveries wait or run.
  struct Deliveries {
    std::mutex mu;
    std::map<std::optional<std::string>, std::deque<runtime::task<void>>> queues;
  } deliveries;
};
void bind(Routing& routing);

// The changes made to the link state outside the bridge's own reports.
enum class Mutation { off, error, starting, stopped, orchestrator_launched, orchestrator_failed };
// `text` is the start error (error) or the launch error (orchestrator_failed).
void set(Mutation m, std::string_view text = {});
// A copy of the link state.
Wa link_state();

// The supervisor: starts the ticker, then runs the bridge while WhatsApp is
// switched on in the settings, restarting it when it ends. Never returns.
runtime::task<void> run();

// One line from the bridge.
void on_event(std::string_view line);

// Posts "[{label}] {text}" to the phone (label of `agent`, "corvantis"
// without one), records the outgoing entry and gives it, or the failure text
// (recorded too).
runtime::task<std::expected<nlohmann::json, std::string>> say(std::string text, nlohmann::json extra, std::string kind,
                                                              std::optional<registry::LocalSession> agent,
                                                              std::optional<std::string> quoted);

// The request part of `say`: one send command to the bridge and its answer
// within the send limit (CORVANTIS_WA_SEND_MS, 20 s). The WhatsApp id of the
// posted message, or the failure text.
runtime::task<std::expected<std::string, std::string>> send(std::string bridge_text, std::optional<std::string> quoted);

// Appends one entry to the log (seq and ts set here), keeps the newest 300
// and has the file rewritten on the blocking pool. Gives the recorded entry.
nlohmann::json record(nlohmann::json entry);

// A copy of the log, oldest first.
std::vector<nlohmann::json> log_copy();
// True when no write of the log file is pending or running.
bool log_written();

// ~/.corvantis/whatsapp.json
std::filesystem::path log_path();

// The node program for the bridge: CORVANTIS_NODE, else the newest version
// folder under ~/.asdf/installs/nodejs holding bin/node, else "node".
std::string node_bin();

// "Back online after …": "{h}h {m}m" from an hour on, else "{m}m".
std::string duration_text(std::int64_t ms);

// What the log says: the last day's tallies and each agent's thread.
struct Day {
  int in = 0, out = 0, needs = 0, done = 0, errors = 0;
};
// The entries of one agent (those without one are "corvantis"'s).
struct Thread {
  std::string name;
  nlohmann::json sid;            // the last session id its entries named, else null
  int in = 0, out = 0;           // entries from the phone, and all others
  nlohmann::json last = 0;       // the newest entry's `ts`, as the log has it
  bool live = false;             // a live session is its (by id, or the orchestrator by name)
  nlohmann::json status, doing;  // that session's, whatever their type
};
struct Summary {
  nlohmann::json orchestrator;  // the live orchestrator's id, status, doing, model, started; else null
  Day day;
  std::vector<Thread> agents;                    // newest `last` first
  nlohmann::json log = nlohmann::json::array();  // the last entries, oldest first
};
// The summary of the log's entries beside the live sessions, at `now` (ms).
Summary summarize(const std::vector<nlohmann::json>& entries, const std::vector<registry::LocalSession>& sessions,
                  std::int64_t now);
nlohmann::json to_json(const Summary& s);

// GET "/api/wa"
runtime::task<http::Reply> get_wa(http::Request& req);

// A message from the phone ("ev" "in"), in the bridge's order: each is
// recorded and its recipient decided after the one before it; it is then
// delivered (or queued for the orchestrator) after the messages before it
// to the same recipient, beside those to others. The answers to the phone
// and an orchestrator start that follow run at their own pace.
void arrived(nlohmann::json event);

// Every 10 s (CORVANTIS_WA_TICK_MS): keeps the orchestrator running and,
// while the bridge is open, announces new questions and finished agents and
// hands the orchestrator its queued messages. Never returns.
runtime::task<void> ticker();

// Delivers a text to the orchestrator, or queues it while one starts.
// `quoted` is the phone message a refusal answers.
runtime::task<void> to_orchestrator(std::string text, std::vector<registry::LocalSession> sessions,
                                    std::optional<std::string> quoted);

// The live orchestrator's record from `sessions`; otherwise starts one (at
// most one attempt in 180 s, one caller at a time) and gives none.
runtime::task<std::optional<registry::LocalSession>> ensure_orchestrator(std::vector<registry::LocalSession> sessions);

// Whether an orchestrator process runs that the session list may not show
// yet: one matching ORCHESTRATOR_PATTERN that runs as this server's user
// with this server's HOME.
runtime::task<bool> orchestrator_process_running();

// The pattern that finds a running orchestrator process with `pgrep -f`,
// whatever program runs it (its path, or an interpreter first).
extern const std::string_view ORCHESTRATOR_PATTERN;

// A waiting question as a phone text, and how many options can be picked
// from the phone (0 unless one single-choice question).
std::pair<std::string, std::uint64_t> ask_text(const nlohmann::json& ask);

// The name an agent's texts carry: its name, else the first 8 characters of
// its id, else "?".
std::string label(const registry::LocalSession& session);

// A swipe-reply read as an option number: an optional "+" and digits only.
std::optional<std::uint64_t> parse_pick(std::string_view text);

// How many texts wait for the orchestrator.
std::size_t queued();

// The body of POST "/api/wa/me".
struct Me {
  std::string from;
  std::int64_t ppid = 0;
  std::string text;
  std::string mode;

  static constexpr std::array field_rules{described::Field{"from", described::opt},
                                          described::Field{"ppid", described::opt},
                                          described::Field{"mode", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Me, (), (from, ppid, text, mode))

// POST "/api/wa/me"
runtime::task<http::Reply> post_wa_me(http::Request& req, Me body);

}  // namespace corvantis::whatsapp
