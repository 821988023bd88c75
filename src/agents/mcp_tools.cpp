/*
 * Describes the agent tools as JSON schemas and runs the calls made to them. tools() builds the
 * list a client sees. call() takes a tool's name and arguments and, except for generate_image,
 * hands them to forward(), which picks a server route or the ontology module. Server requests go
 * through api(), which turns every failure into a text, and wrap() or failure() packs the outcome
 * as tool content. No state is kept here between calls: presets, environment and parent process
 * are looked up whenever they are needed. A tool name has to agree between its schema and its
 * branch in forward() or call().
 */
#include "agents/mcp_tools.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "agents/onto_tools.hpp"
#include "core/json_read.hpp"
#include "core/outside.hpp"
#include "core/outside_detailed.hpp"
#include "core/util.hpp"

namespace corvantis::mcp {
namespace {

using json = nlohmann::json;
using Outcome = std::expected<json, std::string>;

// The models spawn_body() accepts, whether they come from the arguments or from a preset. The enum
// in spawn_tool() repeats these names, so a change here needs the same change there.
constexpr std::array<std::string_view, 4> kModels = {"fable", "opus", "sonnet", "haiku"};

// Base of the property schemas. An empty description leaves the key out altogether instead of
// sending an empty text.
json typed(std::string_view type, std::string_view description = {}) {
  json j = {{"type", type}};
  if (!description.empty()) j["description"] = description;
  return j;
}

// Starts from typed() and adds the permitted values, so the type is "string" here and callers
// supply only the choices. The enum keeps the order given.
json one_of(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  json j = typed("string", description);
  j["enum"] = json::array();
  for (auto v : values) j["enum"].push_back(v);
  return j;
}

// Shared by the task tools so that they offer the same columns. in_column() compares a task's
// "col" with such a value exactly, so "Done" would not find tasks in "done".
json column() {
  return one_of({"backlog", "todo", "doing", "done", "canceled"});
}

// Wraps properties into an object schema. Null properties become {}, because "properties" has to
// be an object even for a tool without arguments, and "required" appears only when at least one
// name is given.
json input(json properties, std::initializer_list<std::string_view> required = {}) {
  json j = {{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
  if (required.size() > 0) {
    j["required"] = json::array();
    for (auto r : required) j["required"].push_back(r);
  }
  return j;
}

json tool(std::string_view name, std::string_view description, json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The enum and the help text both come from presets::all() at the time of the call, so they list
// the same presets. spawn_body() looks the chosen name up again, so a preset that has gone by then
// gives an "unknown preset" error.
json preset_schema() {
  json names = json::array();
  for (const auto& p : presets::all()) names.push_back(p.name);
  json j = typed("string",
                 "A premade agent; its persona, model and effort are used unless you pass them. A persona you pass is "
                 "added after the preset's as task context. " +
                     preset_help());
  j["enum"] = std::move(names);
  return j;
}

// Only describes the arguments; the work is done by spawn_session(). The schema marks cwd and
// prompt as required, while spawn_body() passes both on untouched. The model choices must stay
// within kModels, or a value offered here would be turned down there.
json spawn_tool() {
  json props = {
      {"cwd", typed("string", "Folder to start in (absolute path)")},
      {"prompt", typed("string", "The session's first message")},
      {"name", typed("string",
                     "Short name for the agent (letters, numbers, space - _ .). Shown in corvantis as a spawned agent, "
                     "and you can message it later with send_message using this name. Auto-generated if omitted.")},
      {"persona",
       typed("string",
             "The agent's full standing instructions, up to 20,000 characters (markdown fine): role, voice, "
             "rules, context, how to report back. Write it yourself to suit the task. Stays in force for the "
             "whole session; prompt is just the first message.")},
      {"preset", preset_schema()},
      {"model", one_of({"fable", "opus", "sonnet", "haiku"}, "Defaults to opus, or the preset's model")},
      {"effort", one_of({"low", "medium", "high", "xhigh", "max"})},
      {"worktree", typed("string", "Run in a new git worktree with this name (cwd must be a git repo)")},
  };
  return tool("spawn_session",
              "Open a new local Claude Code session in a new terminal tab in corvantis, started in cwd with the given "
              "first message. To launch it as its own agent, also pass persona: a full set of instructions written on "
              "the fly for this task (up to 20,000 characters), or preset: the name of a premade agent. It stays in "
              "force for the whole session; the prompt is just the first message.",
              input(std::move(props), {"cwd", "prompt"}));
}

// Its call takes a separate path: call() handles generate_image itself, since the result carries
// an image item and not just text. "refs" is built first because an array schema also needs
// "items" to give the type of its elements.
json image_tool() {
  json refs = typed("array", "Absolute paths of images to edit or take style from");
  refs["items"] = typed("string");
  json props = {
      {"prompt", typed("string", "What to draw, or what to change in the refs")},
      {"out", typed("string",
                    "Absolute path to save to, usually inside the project (e.g. /repo/assets/logo.png). The extension "
                    "is set from the image type returned.")},
      {"refs", std::move(refs)},
      {"aspect", one_of({"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"})},
      {"model", typed("string", "Gemini image model; defaults to gemini-2.5-flash-image")},
  };
  return tool("generate_image",
              "Make an image with Nano Banana (Gemini) and save it, e.g. a logo, icon, sprite or illustration for the "
              "program you're building. Pass refs to edit an existing image or match its style. Returns the image so "
              "you can look at it and iterate. Uses the Nano Banana key from corvantis's Settings \u2192 "
              "Integrations.",
              input(std::move(props), {"prompt", "out"}));
}

// Reads one key without throwing: a non-object and a missing key both give null, so callers test
// only the type of the result. An explicit null looks the same as a missing key; use has_key()
// where that matters. The value is a copy and may outlive args.
json arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json() : *it;
}

// Tells a present key from a missing one even when its value is null. The object test comes first,
// so null arguments simply give false.
bool has_key(const json& j, const char* key) {
  return j.is_object() && j.contains(key);
}

json text_item(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

// A tool that fails is still an ordinary result: the error text goes where output would go, and
// "isError" marks it, so the agent can read what went wrong. json::array keeps "content" a list
// even with one item.
json failure(std::string text) {
  return {{"content", json::array({text_item(std::move(text))})}, {"isError", true}};
}

// Values that reached us were parsed from valid UTF-8, so writing them
// cannot fail in practice; if it ever does the agent gets an empty text
// rather than a broken reply.
std::string pretty(const json& value) {
  try {
    // Two spaces of indent, and no ASCII escaping, so a letter such as é stays as it is. The
    // strict handler throws on invalid UTF-8, which the catch below turns into an empty text.
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return {};
  }
}

// Joins the two outcomes into one result shape. A success has no "isError" key at all; its JSON
// value is printed as text, so a list of tasks arrives as one indented text item.
json wrap(const Outcome& outcome) {
  if (!outcome) return failure(outcome.error());
  return {{"content", json::array({text_item(pretty(*outcome))})}};
}

// A non-negative integer literal, else 0: "12", 2.5 and -1 all read 0.
std::uint64_t since(const json& value) {
  // The parser stores a literal such as 7 as unsigned, so this branch takes the parsed values. The
  // next line covers a JSON value built in code from a signed integer, where the sign has to be
  // checked before the conversion.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return 0;
}

// Puts the picture first and the caption second. With path "/repo/a.png" and note "cropped" the
// caption is "Saved image to /repo/a.png", a line feed, then "cropped"; a missing, empty or
// non-text note adds no second line.
json image_result(const json& reply) {
  auto path = arg(reply, "path");
  auto note = arg(reply, "note");
  std::string caption = "Saved image to " + util::text_or_empty(path);
  if (note.is_string() && !note.get<std::string>().empty()) caption += "\n" + note.get<std::string>();
  json image = {{"type", "image"}, {"data", arg(reply, "data")}, {"mimeType", arg(reply, "mime")}};
  return {{"content", json::array({std::move(image), text_item(std::move(caption))})}};
}

// Starts from me() so that the server learns which session is writing. "text" is set even when the
// argument is missing, and is then null.
json message_me_body(const json& args) {
  json body = me();
  body["text"] = arg(args, "text");
  // Without a mode the route sends a plain message; the key stays out.
  if (has_key(args, "mode")) body["mode"] = args["mode"];
  return body;
}

// Picks the route by exact name; the "ontology_" prefix is tested after those and needs no base,
// as these tools don't use this server. Calls to api() without a body go out as GET, those with
// one as POST. announce_done passes nullopt as its receiver, so its post has no "to" key. A name
// that matches nothing, the empty one included, becomes an error text.
Outcome forward(const std::string& base, const std::string& name, const json& args) {
  if (name == "list_tasks") return list_tasks(base, args);
  if (name == "add_task") return api(base, "/api/todos/add", args);
  if (name == "update_task") return api(base, "/api/todos/update", args);
  if (name == "delete_task") return api(base, "/api/todos/delete", args);
  if (name == "spawn_session") return spawn_session(base, args);
  if (name == "announce_done") return api(base, "/api/bus", bus_post("done", std::nullopt, arg(args, "summary")));
  if (name == "send_message") return api(base, "/api/bus", bus_post("message", arg(args, "to"), arg(args, "text")));
  if (name == "list_agents") return api(base, "/api/bus/agents");
  if (name == "message_me") return api(base, "/api/wa/me", message_me_body(args));
  if (name == "read_messages") return api(base, fmt::format("/api/bus?since={}", since(arg(args, "since"))));
  if (name.starts_with("ontology_")) return onto::call(name, args);
  return std::unexpected("unknown tool " + name);
}

}  // namespace

// Each name listed here needs its branch in forward() or call(), or calling it ends in "unknown
// tool". The schemas guide the client; nothing in this function checks the arguments that later
// arrive.
json tools() {
  json list = json::array({
      tool("list_tasks", "List the corvantis task board. Optionally only one column.", input({{"col", column()}})),
      tool("add_task", "Add a task to the corvantis board. Returns the new task with its id.",
           input({{"text", typed("string")}, {"col", column()}}, {"text"})),
      tool("update_task", "Change a task's text, column or priority (0 none, 1 urgent, 2 high, 3 medium, 4 low).",
           input({{"id", typed("string")},
                  {"text", typed("string")},
                  {"col", column()},
                  {"pri", {{"type", "integer"}, {"minimum", 0}, {"maximum", 4}}}},
                 {"id"})),
      tool("delete_task", "Delete a task from the corvantis board by id.", input({{"id", typed("string")}}, {"id"})),
      spawn_tool(),
      tool("announce_done",
           "Tell the other running corvantis agents you finished a task, with a short summary of what you did and "
           "changed (files, branches, decisions). Call it once when you complete real work, not when you only reacted "
           "to someone else's announcement.",
           input({{"summary", typed("string")}}, {"summary"})),
      tool("send_message",
           "Send a message to one other running corvantis agent (a local Claude Code chat). Address it by its username "
           "(e.g. VizodIde); use list_agents to see who is running.",
           input({{"to", typed("string",
                               "The agent's username (e.g. VizodIde), session id, or session name; a unique prefix "
                               "works too")},
                  {"text", typed("string")}},
                 {"to", "text"})),
      tool("list_agents",
           "List the running local agents: each one's username in the human field (what you and Halvo call it), "
           "description, session id and name, folder, status, last task it was given, and what it is doing right now.",
           input(json::object())),
      tool("message_me",
           "Message Halvo on WhatsApp (their self-chat, via corvantis). Use it when they need to know something or "
           "decide something and aren't at the screen: a question, a blocker, a result. tell sends and you carry on; "
           "ask invites a swipe-reply, which arrives later as a new message in this session. Keep it short; at most 6 "
           "a minute.",
           input({{"text", typed("string")}, {"mode", one_of({"tell", "ask"}, "Defaults to tell")}}, {"text"})),
      image_tool(),
      tool("read_messages",
           "Read the shared agent message queue (done notes and messages), oldest first. Pass since to get only newer "
           "ones.",
           input({{"since", typed("integer", "Last seq you saw")}})),
  });
  // The ontology tools bring complete entries of their own and are appended as they are, so adding
  // one there needs no change to this list, as long as its name starts with "ontology_" for
  // forward() to route it.
  for (auto& t : onto::tools()) list.push_back(std::move(t));
  return list;
}

// Reads params leniently: a missing or non-text name stays empty and ends as an unknown tool, and
// missing arguments stay null, which arg() and spawn_body() both accept.
json call(const std::string& base, const json& params) {
  std::string name;
  json args;
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end()) args = *a;
  }
  // Handled before forward() because wrap() would print the reply, image data included, as one
  // long text. image_result() gives the data an image item of its own.
  if (name == "generate_image") {
    auto reply = api(base, "/api/image", args);
    return reply ? image_result(*reply) : failure(reply.error());
  }
  return wrap(forward(base, name, args));
}

// Both values are read at the time of the call. Without the session variable "from" is an empty
// text, so the key is present either way. The cast gives the process id a fixed-width integer type
// for JSON.
json me() {
  return {{"from", util::env("CLAUDE_CODE_SESSION_ID").value_or("")}, {"ppid", static_cast<std::int64_t>(::getppid())}};
}

// The optional separates "no receiver" from a receiver that was passed: nullopt leaves "to" out,
// while any JSON value is copied in unchanged.
json bus_post(std::string_view kind, const std::optional<json>& to, const json& text) {
  json body = me();
  body["kind"] = kind;
  body["text"] = text;
  if (to) body["to"] = *to;
  return body;
}

// The separator is added before every preset but the first, so no "; " trails at the end. With no
// presets the text is empty and preset_schema() ends its description right there.
std::string preset_help() {
  std::string out;
  for (const auto& p : presets::all()) {
    if (!out.empty()) out += "; ";
    out += p.name + ": " + p.role;
  }
  return out;
}

// Failures are sorted in order: nobody answered, the exchange broke later, the status is not 2xx,
// the body is not readable JSON. Each ends as plain text, which wrap() or failure() can show, so
// callers need only test the result. path must start with a slash, since it is appended to base
// directly.
std::expected<json, std::string> api(const std::string& base, std::string_view path, const std::optional<json>& body) {
  outside::Request req;
  req.url = base + std::string(path);
  if (body) {
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = util::dump(*body);
  }
  auto reply = outside::send_detailed(req);
  // Only a failure before any reply means nobody answers there; once the
  // server has begun to answer, what broke is the client's to tell.
  if (!reply && reply.error().stage == outside::Failure::Stage::before_reply)
    return std::unexpected(fmt::format(
        "corvantis isn't running at {}; start it first (run `make run` in the corvantis source folder)", base));
  if (!reply) return std::unexpected(reply.error().text);
  // The error keeps the server's own body, as that is where the reason usually stands. A 404 with
  // the phrase "Not Found" and the body "no task" reads "404 Not Found: no task"; without a phrase
  // it reads "404: no task".
  if (reply->status < 200 || reply->status > 299) {
    auto phrase = outside::reason(reply->status);
    return std::unexpected(phrase.empty() ? fmt::format("{}: {}", reply->status, reply->body)
                                          : fmt::format("{} {}: {}", reply->status, phrase, reply->body));
  }
  // A 2xx status alone is not enough: a body that doesn't parse is reported with the parser's
  // message.
  auto parsed = json_read::parse(reply->body, false);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// Keeps the order of the tasks. An item that is no object, or whose "col" is missing or not text,
// is skipped, because arg() gives null for it.
json in_column(const json& tasks, std::string_view col) {
  json out = json::array();
  if (!tasks.is_array()) return out;
  for (const auto& t : tasks) {
    auto c = arg(t, "col");
    if (c.is_string() && c.get<std::string>() == col) out.push_back(t);
  }
  return out;
}

// Asks for the whole board and filters here, so the request is the same with or without a column.
// A "col" that isn't text, such as 5, counts as none given; an unknown column name gives an empty
// list, not an error.
std::expected<json, std::string> list_tasks(const std::string& base, const json& args) {
  auto reply = api(base, "/api/todos");
  if (!reply) return reply;
  auto col = arg(args, "col");
  if (!col.is_string()) return reply;
  return in_column(*reply, col.get<std::string>());
}

// Merges in a fixed order: the caller's arguments, then the preset's values for what is missing,
// then the model check, then the fixed keys. Checking last means a preset's model must pass too.
// Keys this function doesn't know are kept and sent along. The lookup is passed in, so the merge
// itself depends on no preset store.
std::expected<json, std::string> spawn_body(const json& args, const PresetLookup& named) {
  if (!args.is_null() && !args.is_object()) return std::unexpected("arguments must be an object");
  json body = args.is_null() ? json::object() : args;
  // A preset that isn't text is ignored, while a text that names none is an error. The name itself
  // stays in the body.
  if (auto preset = arg(args, "preset"); preset.is_string()) {
    auto name = preset.get<std::string>();
    auto p = named(name);
    if (!p) return std::unexpected("unknown preset " + name);
    auto persona = arg(args, "persona");
    // The preset's persona comes first and the caller's follows under its own heading, so it adds
    // to the preset and doesn't replace it. A blank one counts as missing, which avoids a heading
    // with nothing below it.
    if (persona.is_string() && !util::blank(persona.get<std::string>()))
      body["persona"] = p->persona + "\n\n## This task\n" + persona.get<std::string>();
    else
      body["persona"] = p->persona;
    // Presence decides, not the value: even a null "model" or "effort" from the caller keeps the
    // preset's out.
    if (!body.contains("model")) body["model"] = p->model;
    if (!body.contains("effort")) body["effort"] = p->effort;
  }
  // The brackets add a null "model" when the key is missing, so this read also works on an empty
  // body. Without a preset and a model the result is "opus"; with a preset of "sonnet" and no
  // model passed it is "sonnet".
  auto model = util::text_of(body["model"]).value_or("opus");
  if (std::find(kModels.begin(), kModels.end(), model) == kModels.end())
    return std::unexpected("unknown model " + model);
  body["model"] = model;
  // Written after the merge, so whatever the caller sent under "target" or "spawned" is replaced.
  body["target"] = "local";
  body["spawned"] = true;
  return body;
}

// A bad argument, preset or model returns here before any request is made, so no session is opened
// for it.
std::expected<json, std::string> spawn_session(const std::string& base, const json& args) {
  auto body = spawn_body(args, [](std::string_view name) { return presets::named(name); });
  if (!body) return body;
  return api(base, "/api/local/new", *body);
}

}  // namespace corvantis::mcp
