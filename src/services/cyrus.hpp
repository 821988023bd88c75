#pragma once
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/outside.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

// The Cyrus agent servers of a workspace and the Linear agent sessions they
// work on.
namespace corvantis::cyrus {

// The module's process state: src/app builds it and binds it once. The
// last task list asked for, an error too, and when; requests queue behind
// the one that fetches.
struct State {
  struct Tasks {
    std::chrono::steady_clock::time_point at;
    std::expected<nlohmann::json, std::string> result;
  };
  runtime::AsyncMutex lock;
  std::optional<Tasks> tasks;
};
void bind(State& state);

// The short name of a server: the first label of its host ("alpha" for
// https://alpha.example.dev), the host and port when the host has no dots,
// the whole text when it has no scheme.
std::string server_name(std::string_view url);

// One record per URL, in the configured order: {name, url, status, version}
// or, when /status failed, {name, url, status: "offline", error}. All servers
// are probed at once with the caller's client.
runtime::task<nlohmann::json> cyrus(outside::Client client, std::vector<std::string> urls);

// Up to 50 Linear agent sessions as task records, or an error text; the
// result (an error too) is reused for 20 seconds. "no Linear API key" when
// the settings have none.
runtime::task<std::expected<nlohmann::json, std::string>> cyrus_tasks(settings::State state);

// GET /api/cyrus/{id}/activities
runtime::task<http::Reply> get_cyrus_activities(http::Request& req);

}  // namespace corvantis::cyrus
