#pragma once
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/described.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/outside.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

// Issue identifiers in session text as live links with hover cards. The one
// provider is the Linear issue tracker, reached through its GraphQL API with
// the operator's key; its client also serves the agent sessions of the Cyrus
// servers.
namespace corvantis::links {

struct Badge {
  std::string text;
  std::optional<std::string> color;
  bool operator==(const Badge&) const = default;
};
BOOST_DESCRIBE_STRUCT(Badge, (), (text, color))

struct Related {
  std::string id;
  std::string title;
  std::optional<Badge> badge;
};
BOOST_DESCRIBE_STRUCT(Related, (), (id, title, badge))

// The hover card of one issue.
struct Card {
  std::string kind;
  std::string id;
  std::string title;
  std::string url;
  std::optional<Badge> badge;
  std::string subtitle;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<Badge> chips;
  std::string body;
  std::vector<Related> related;
  std::optional<std::string> updated;
};
BOOST_DESCRIBE_STRUCT(Card, (), (kind, id, title, url, badge, subtitle, fields, chips, body, related, updated))

// One link pattern: the page finds identifiers with `pattern` and links each
// to `url` with "{id}" replaced.
struct Linker {
  std::string kind;
  std::string pattern;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(Linker, (), (kind, pattern, url))

// Badge, Card and Linker in declared key order, absent members as null; a
// card's fields as [label, value] pairs.
using described::to_json;

class LinkProvider {
 public:
  virtual ~LinkProvider() = default;
  virtual std::string kind() const = 0;
  // The provider's pattern, none when it has nothing to link, or an error.
  virtual runtime::task<std::expected<std::optional<Linker>, std::string>> linker() = 0;
  virtual runtime::task<std::expected<Card, std::string>> preview(std::string id) = 0;
};

class Linear : public LinkProvider {
 public:
  // The key as the operator saved it, trimmed; sent as it is.
  explicit Linear(std::string key);

  std::string kind() const override { return "linear"; }
  runtime::task<std::expected<std::optional<Linker>, std::string>> linker() override;
  runtime::task<std::expected<Card, std::string>> preview(std::string id) override;

  // The reply's `data`, or "Linear: {message}" / "Linear: {status}" / the
  // client's text. No error text carries the key.
  runtime::task<std::expected<nlohmann::json, std::string>> gql(std::string query, nlohmann::json variables);

  // Up to 50 agent sessions of the organisation as task records.
  runtime::task<std::expected<nlohmann::json, std::string>> agent_sessions();
  // The first 40 activities of one agent session as activity records.
  runtime::task<std::expected<nlohmann::json, std::string>> agent_activities(std::string id);

 private:
  std::string key_;
  outside::Client client_;
};

// The providers the settings configure (Linear when a key is saved), built
// afresh on every call.
std::vector<std::unique_ptr<LinkProvider>> providers(const settings::State& s);

// A badge from {name, color}; none without a string name.
std::optional<Badge> badge(const nlohmann::json& j);

// The card of a Linear issue object.
Card linear_card(const nlohmann::json& issue);

// ENG-42: 1 to 10 of A-Z 0-9, "-", 1 to 7 digits.
bool issue_id(std::string_view id);

// The pattern and URL for the given team keys and organisation; none when no
// key is left once those with characters outside A-Z 0-9 are dropped (they
// would go unescaped into the page's regular expression).
std::optional<Linker> linear_linker(const nlohmann::json& data);

// One agent activity node as {kind, text, result, at}.
nlohmann::json activity(const nlohmann::json& node);

// The GraphQL selection of an activity's content.
extern const std::string_view ACTIVITY_CONTENT;

// The module's process state: src/app builds it and binds it once.
struct State {
  // The last link patterns answered without errors, for the key they were
  // asked with; requests queue behind the one that fetches.
  struct Linkers {
    std::string key;
    std::chrono::steady_clock::time_point at;
    std::string reply;  // the JSON text, keys in their declared order
  };
  runtime::AsyncMutex linkers_lock;
  std::optional<Linkers> linkers;
  // Hover cards by (kind, id): when each was fetched and its JSON text; only
  // the cards of the last window are kept.
  struct Previews {
    runtime::AsyncMutex lock;
    std::map<std::pair<std::string, std::string>, std::pair<std::chrono::steady_clock::time_point, std::string>> map;
  } previews;
};
void bind(State& state);

// GET /api/links
runtime::task<http::Reply> get_links(http::Request& req);
// GET /api/preview/{kind}/{id}
runtime::task<http::Reply> get_preview_by_kind_id(http::Request& req);

}  // namespace corvantis::links
