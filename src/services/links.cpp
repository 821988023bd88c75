/*
 * Answers the two link endpoints by querying the Linear GraphQL API and shaping its JSON into link
 * patterns, hover cards and agent-session records. Each query goes through gql, which gives either
 * the reply's data or an error text; linear_linker, linear_card and activity then reshape that
 * data without any I/O. Both handlers keep finished JSON text in the State handed to bind, so bind
 * has to run before them. get_links holds its lock across the fetch, while get_preview_by_kind_id
 * locks only around its map lookups and updates.
 */
#include "services/links.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <map>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/json_read.hpp"
#include "core/util.hpp"

namespace corvantis::links {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The hosts the key is good for; the API one can be pointed at a stand-in.
constexpr std::string_view kApi = "https://api.linear.app";
constexpr std::string_view kWeb = "linear.app";

// Counted in bytes, not characters; the ellipsis that clip_bytes appends comes on top of it.
constexpr std::size_t kBodyBytes = 2000;

std::string text_of(const json& j, const char* key) {
  return util::text_or_empty(util::member(j, key));
}

std::chrono::milliseconds env_window(const char* name, std::int64_t fallback) {
  return std::chrono::milliseconds(util::env_ms(name, fallback));
}

// "3" for 3, "2.5" for 2.5: the shortest text that reads back, never in
// exponent form.
std::string plain_number(double v) {
  // Fixed form writes out every zero, so 1e300 alone takes 301 characters; a buffer sized for
  // ordinary numbers would make the conversion fail.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Steps back from the limit over UTF-8 continuation bytes (10xxxxxx), so a character is never
// split. With limit 4, "abc€" has six bytes and byte 4 is inside the euro sign; the cut moves back
// to 3 and gives "abc…".
std::string clip_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Reading text[cut] at the limit is in range only because shorter texts have already returned.
  auto cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// linear_card reads exactly these names, so a field added to the card must be selected here too.
// The `first: 8` is what bounds the card's related list.
const char* const kIssueQuery =
    "query($id: String!) { issue(id: $id) {\n"
    "  identifier title url priorityLabel estimate description updatedAt\n"
    "  state { name color } assignee { name } project { name } cycle { number name }\n"
    "  team { key name } parent { identifier title }\n"
    "  labels { nodes { name color } }\n"
    "  children(first: 8) { nodes { identifier title state { name color } } }\n"
    "} }";

using LinkersEntry = State::Linkers;

bound::Bound<State> bound_state;

runtime::AsyncMutex& linkers_lock() {
  return bound_state->linkers_lock;
}
// To be read or replaced only while linkers_lock is held.
std::optional<LinkersEntry>& linkers_entry() {
  return bound_state->linkers;
}

// The map inside has its own lock, separate from linkers_lock, so previews do not wait for a fetch
// of the link patterns.
State::Previews& previews() {
  return bound_state->previews;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

// Balances its own braces, so a query can drop it into any selection on an activity node.
// `__typename` is needed by activity, which chooses the fields to read from it.
const std::string_view ACTIVITY_CONTENT =
    "content { __typename\n"
    "  ... on AgentActivityThoughtContent { body } ... on AgentActivityResponseContent { body }\n"
    "  ... on AgentActivityElicitationContent { body } ... on AgentActivityErrorContent { body }\n"
    "  ... on AgentActivityPromptContent { body } ... on AgentActivityActionContent { action parameter result } }";

Linear::Linear(std::string key) : key_(std::move(key)), client_{env_window("CORVANTIS_LINEAR_MS", 10000)} {}

// The parameters are taken by value so that the coroutine frame owns them across its suspension.
// Failures are told apart in a fixed order: transport, unreadable body, GraphQL error message,
// then HTTP status.
runtime::task<std::expected<json, std::string>> Linear::gql(std::string query, json variables) {
  outside::Request req;
  req.method = "POST";
  req.url = outside::base_url("linear", kApi) + "/graphql";
  req.headers = {{"Authorization", key_}, {"Content-Type", "application/json"}};
  req.body = util::dump(json{{"query", std::move(query)}, {"variables", std::move(variables)}});
  auto r = co_await client_.fetch(std::move(req));
  // Error texts end up in the handlers' replies, so the key is redacted here, before the text
  // leaves the client.
  if (!r) co_return std::unexpected(outside::redact(r.error(), key_));
  // Through the common reader: a value nested past its limit would exhaust
  // the stack when "data" is copied out.
  const auto body = json_read::parse_or_discard(r->body);
  // Tested before the status, so an HTML error page gives this text and not its status code.
  if (body.is_discarded()) co_return std::unexpected(std::string("error decoding response body"));
  // GraphQL can report errors under status 200, so they are looked at before the status. A string
  // message in the first one discards any partial data; without such a message the status decides.
  const auto& errors = util::member(body, "errors");
  if (errors.is_array() && !errors.empty()) {
    const auto& message = util::member(errors.front(), "message");
    if (message.is_string()) co_return std::unexpected(outside::redact("Linear: " + message.get<std::string>(), key_));
  }
  if (r->status >= 200 && r->status <= 299) co_return util::member(body, "data");
  const auto phrase = outside::reason(r->status);
  co_return std::unexpected(fmt::format("Linear: {}{}{}", r->status, phrase.empty() ? "" : " ", phrase));
}

std::optional<Linker> linear_linker(const json& data) {
  std::string keys;
  const auto& nodes = util::member(util::member(data, "teams"), "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) {
      const auto& key = util::member(n, "key");
      if (!key.is_string()) continue;
      const auto& k = key.get_ref<const std::string&>();
      const bool plain =
          !k.empty() && std::ranges::all_of(k, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
      if (!plain) continue;
      // The bar goes between keys only: a stray one would add an empty alternative, and the
      // pattern would then match the "-42" in "abc-42". An empty key list returns early below for
      // the same reason.
      if (!keys.empty()) keys += '|';
      keys += k;
    }
  if (keys.empty()) return std::nullopt;
  const auto& org = text_of(util::member(data, "organization"), "urlKey");
  return Linker{.kind = "linear",
                .pattern = "\\b(?:" + keys + ")-\\d{1,7}\\b",
                .url = "https://" + std::string(kWeb) + "/" + org + "/issue/{id}"};
}

// Teams past the first 100 are not in the pattern, so their identifiers stay plain text.
runtime::task<std::expected<std::optional<Linker>, std::string>> Linear::linker() {
  std::string query = "{ organization { urlKey } teams(first: 100) { nodes { key } } }";
  auto data = co_await gql(std::move(query), json::object());
  if (!data) co_return std::unexpected(data.error());
  co_return linear_linker(*data);
}

bool issue_id(std::string_view id) {
  // Splitting at the first dash leaves any second one in the number part, where the digit test
  // refuses it: "A-1-2" gives "A" and "1-2".
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const auto team = id.substr(0, dash), number = id.substr(dash + 1);
  auto all = [](std::string_view s, auto pred) { return std::ranges::all_of(s, pred); };
  // The lower bounds matter because all_of is true for an empty range; without them "-42" and
  // "ENG-" would pass.
  return team.size() >= 1 && team.size() <= 10 && number.size() >= 1 && number.size() <= 7 &&
         all(team, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }) &&
         all(number, [](char c) { return c >= '0' && c <= '9'; });
}

// The id is checked before any request is made, and it travels as a GraphQL variable, not as part
// of the query text.
runtime::task<std::expected<Card, std::string>> Linear::preview(std::string id) {
  if (!issue_id(id)) co_return std::unexpected(std::string("not an issue id"));
  // Copies the id, which the "not found" text below still needs.
  json vars = {{"id", id}};
  auto data = co_await gql(kIssueQuery, std::move(vars));
  if (!data) co_return std::unexpected(data.error());
  const auto& issue = util::member(*data, "issue");
  if (issue.is_null()) co_return std::unexpected(id + " not found");
  co_return linear_card(issue);
}

std::optional<Badge> badge(const json& j) {
  const auto& name = util::member(j, "name");
  if (!name.is_string()) return std::nullopt;
  const auto& color = util::member(j, "color");
  return Badge{name.get<std::string>(), util::text_of(color)};
}

// The order of the field calls is the order of the card's rows. Absent values become empty
// strings, and field drops those, so a sparse issue gives a shorter card, not blank rows.
Card linear_card(const json& issue) {
  Card c;
  c.kind = "linear";
  c.id = text_of(issue, "identifier");
  c.title = text_of(issue, "title");
  c.url = text_of(issue, "url");
  c.badge = badge(util::member(issue, "state"));
  // Team "Core" and project "Search" give "Core · Search"; with one of them missing the separator
  // goes too.
  for (const auto& part :
       {text_of(util::member(issue, "team"), "name"), text_of(util::member(issue, "project"), "name")})
    if (!part.empty()) c.subtitle += (c.subtitle.empty() ? "" : " · ") + part;

  auto field = [&](const char* label, std::string value) {
    if (!value.empty()) c.fields.emplace_back(label, std::move(value));
  };
  field("Assignee", text_of(util::member(issue, "assignee"), "name"));
  std::string priority = text_of(issue, "priorityLabel");
  // Cuts the 11 characters of "No priority", so an issue with just that label has an empty value
  // and gets no Priority row.
  for (auto at = priority.find("No priority"); at != std::string::npos; at = priority.find("No priority", at))
    priority.erase(at, 11);
  field("Priority", std::move(priority));
  const auto& estimate = util::member(issue, "estimate");
  // An estimate of 0 is still a number and shows as "0 pts"; only a non-numeric one leaves the row
  // out.
  field("Estimate", estimate.is_number() ? plain_number(estimate.get<double>()) + " pts" : "");
  const auto& cycle = util::member(issue, "cycle");
  std::string cycle_text = text_of(cycle, "name");
  // The number is a fallback: an unnamed cycle 12 becomes "Cycle 12", while a name is used alone.
  if (const auto n = util::as_i64(util::member(cycle, "number")); cycle_text.empty() && n)
    cycle_text = "Cycle " + std::to_string(*n);
  field("Cycle", std::move(cycle_text));
  const auto& parent = util::member(issue, "parent");
  const auto& parent_id = util::member(parent, "identifier");
  // Without the test on the identifier, an issue with no parent would still get a row holding the
  // bare separator.
  field("Parent", parent_id.is_string() ? parent_id.get<std::string>() + " · " + text_of(parent, "title") : "");

  const auto& labels = util::member(util::member(issue, "labels"), "nodes");
  if (labels.is_array())
    for (const auto& l : labels)
      if (auto b = badge(l)) c.chips.push_back(std::move(*b));
  c.body = clip_bytes(text_of(issue, "description"), kBodyBytes);
  const auto& children = util::member(util::member(issue, "children"), "nodes");
  if (children.is_array())
    for (const auto& ch : children)
      c.related.push_back({text_of(ch, "identifier"), text_of(ch, "title"), badge(util::member(ch, "state"))});
  const auto& updated = util::member(issue, "updatedAt");
  if (updated.is_string()) c.updated = updated.get<std::string>();
  return c;
}

// The kind comes from the type name with its 13-letter prefix and 7-letter suffix removed:
// "AgentActivityThoughtContent" becomes "thought". `kind` is a view into type_name, which must
// outlive it.
json activity(const json& node) {
  const auto& content = util::member(node, "content");
  const auto type_name = text_of(content, "__typename");
  std::string_view kind = type_name;
  while (kind.starts_with("AgentActivity")) kind.remove_prefix(13);
  while (kind.ends_with("Content")) kind.remove_suffix(7);
  const auto k = util::lower(kind);
  std::string text;
  if (k == "action") {
    // Trimming removes the joining space when the action or its parameter is empty.
    text = std::string(util::trim_space(text_of(content, "action") + " " + text_of(content, "parameter")));
  } else {
    text = text_of(content, "body");
  }
  return {{"kind", k},
          {"text", text},
          {"result", util::member(content, "result")},
          {"at", util::member(node, "createdAt")}};
}

// One activity is requested per session, so `latest` is whichever the API lists first, and null
// for a session without any. A reply without a node list gives an empty array, not an error.
runtime::task<std::expected<json, std::string>> Linear::agent_sessions() {
  const std::string query =
      "{ agentSessions(first: 50) { nodes { id status url createdAt updatedAt startedAt endedAt summary\n"
      "            appUser { name } issue { identifier title url state { name color } }\n"
      "            activities(first: 1) { nodes { createdAt " +
      std::string(ACTIVITY_CONTENT) + " } } } } }";
  auto data = co_await gql(query, json::object());
  if (!data) co_return std::unexpected(data.error());
  json tasks = json::array();
  const auto& nodes = util::member(util::member(*data, "agentSessions"), "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) {
      const auto& acts = util::member(util::member(n, "activities"), "nodes");
      tasks.push_back({{"id", util::member(n, "id")},
                       {"status", util::member(n, "status")},
                       {"url", util::member(n, "url")},
                       {"agent", util::member(util::member(n, "appUser"), "name")},
                       {"issue", util::member(n, "issue")},
                       {"updated", util::member(n, "updatedAt")},
                       {"started", util::member(n, "startedAt")},
                       {"ended", util::member(n, "endedAt")},
                       {"summary", util::member(n, "summary")},
                       {"latest", acts.is_array() && !acts.empty() ? activity(acts.front()) : json()}});
    }
  co_return tasks;
}

runtime::task<std::expected<json, std::string>> Linear::agent_activities(std::string id) {
  const std::string query = "query($id: String!) { agentSession(id: $id) { activities(first: 40) { nodes { createdAt " +
                            std::string(ACTIVITY_CONTENT) + " } } } }";
  json vars = {{"id", std::move(id)}};
  auto data = co_await gql(query, std::move(vars));
  if (!data) co_return std::unexpected(data.error());
  json out = json::array();
  // If the path to the nodes breaks off anywhere, the result is an empty array, the same as for a
  // session with no activities.
  const auto& nodes = util::member(util::member(util::member(*data, "agentSession"), "activities"), "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) out.push_back(activity(n));
  co_return out;
}

// A key of nothing but whitespace counts as no key. A new provider is added here to reach both
// handlers, and needs a kind of its own because the preview handler takes the first match.
std::vector<std::unique_ptr<LinkProvider>> providers(const settings::State& s) {
  std::vector<std::unique_ptr<LinkProvider>> out;
  if (s.linear_key) {
    const auto key = util::trim_space(*s.linear_key);
    if (!key.empty()) out.push_back(std::make_unique<Linear>(std::string(key)));
  }
  return out;
}

runtime::task<http::Reply> get_links(http::Request&) {
  // Loaded before the cache is consulted, because the saved key is part of the test for a usable
  // entry.
  auto state = settings::load_state();
  if (!state) co_return http::reply(state.error());
  const std::string key = state->linear_key.value_or("");
  // Held until the reply is made, so requests that arrive during a fetch wait and then find the
  // fresh entry instead of fetching again.
  auto guard = co_await linkers_lock().lock();
  auto& entry = linkers_entry();
  const auto window = env_window("CORVANTIS_LINEAR_LINKS_MS", 3600000);
  // A changed key misses at once, whatever the entry's age. The window defaults to an hour; one of
  // 0 never hits, since no age is below it.
  if (entry && entry->key == key && Clock::now() - entry->at < window)
    co_return http::Reply::bytes(entry->reply, "application/json");
  nlohmann::ordered_json reply;
  reply["linkers"] = nlohmann::ordered_json::array();
  reply["errors"] = nlohmann::ordered_json::array();
  // One provider's failure does not fail the reply: its text goes into `errors` and the others
  // still add their linkers.
  for (auto& p : providers(*state)) {
    auto l = co_await p->linker();
    if (!l)
      reply["errors"].push_back(p->kind() + ": " + l.error());
    else if (*l)
      reply["linkers"].push_back(to_json(**l));
  }
  auto body = util::dump(reply);
  // A reply with errors is not kept, so the next request tries again. The body is copied here
  // because the next line moves it.
  if (reply["errors"].empty()) entry = LinkersEntry{key, Clock::now(), body};
  co_return http::Reply::bytes(std::move(body), "application/json");
}

runtime::task<http::Reply> get_preview_by_kind_id(http::Request& req) {
  const auto kind = req.param("kind");
  const auto id = req.param("id");
  const auto window = env_window("CORVANTIS_LINEAR_PREVIEW_MS", 60000);
  {
    // The guard ends with this block, so a slow fetch does not hold up other cards. Two requests
    // for the same uncached card may therefore both fetch it.
    auto guard = co_await previews().lock.lock();
    auto it = previews().map.find({kind, id});
    if (it != previews().map.end() && Clock::now() - it->second.first < window)
      co_return http::Reply::bytes(it->second.second, "application/json");
  }
  auto state = settings::load_state();
  if (!state) co_return http::reply(state.error());
  // Owns the provider that the raw pointer below refers to, so it must live until the preview has
  // been awaited.
  auto list = providers(*state);
  LinkProvider* provider = nullptr;
  for (auto& p : list)
    if (p->kind() == kind) {
      provider = p.get();
      break;
    }
  if (!provider) co_return http::Reply::text(404, "no " + kind + " provider configured");
  auto card = co_await provider->preview(id);
  if (!card) co_return http::Reply::text(502, card.error());
  const auto body = util::dump(to_json(*card));
  {
    auto guard = co_await previews().lock.lock();
    // A card past its window is never served again: it goes, so the cache
    // holds only the cards of the last window.
    const auto now = Clock::now();
    std::erase_if(previews().map, [&](const auto& card) { return now - card.second.first >= window; });
    // Another request may have stored the same card while the lock was free; assigning replaces
    // it, where a plain insert would keep the earlier text and time.
    previews().map.insert_or_assign({kind, id}, std::pair{now, body});
  }
  co_return http::Reply::bytes(body, "application/json");
}

}  // namespace corvantis::links
