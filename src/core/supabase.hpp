#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/outside.hpp"
#include "core/runtime.hpp"

// The operator's Supabase project: its settings, the env file onboarding
// keeps them in, and the one REST call that every request to it goes through
// (the store mirror, onboarding's test and the ontology tools).
namespace corvantis::supabase {

// Ordered (name, value) query pairs; each is form-encoded on its own, so a
// value such as "a&b=c" stays one value.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One Supabase setting (SUPABASE_URL, SUPABASE_PUBLISHABLE, SUPABASE_SECRET):
// the environment, else ~/.corvantis/.env, else the .env of the source
// folder. Empty counts as not set. Read afresh at every call.
std::optional<std::string> setting(std::string_view name);

// Whether a project is set up: both its URL and its secret key are known.
bool configured();

// The request rest() sends, or the error that stops it before sending.
std::expected<outside::Request, std::string> rest_request(std::string_view method, std::string_view table,
                                                          const Pairs& query, const std::optional<nlohmann::json>& body,
                                                          std::chrono::milliseconds timeout);

// One PostgREST call under "/rest/v1/{table}": the reply as JSON (null for an
// empty body), or an error text. timeout 0 means no limit. Blocking.
std::expected<nlohmann::json, std::string> rest_now(std::string_view method, std::string_view table, const Pairs& query,
                                                    const std::optional<nlohmann::json>& body,
                                                    std::chrono::milliseconds timeout = {});

// The same on the blocking pool.
runtime::task<std::expected<nlohmann::json, std::string>> rest(std::string method, std::string table, Pairs query,
                                                               std::optional<nlohmann::json> body,
                                                               std::chrono::milliseconds timeout = {});

// The env file that onboarding writes (~/.corvantis/.env, mode 0600).
std::filesystem::path env_path();

// The value of the first line "NAME=value" (trimmed, surrounding double
// quotes removed), or none.
std::optional<std::string> env_value(std::string_view text, std::string_view name);

// The text with the lines of each non-empty pair replaced by "NAME=value"
// lines at the end; every other line is kept.
std::string set_env(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs);

// Writes ~/.corvantis/.env, created with mode 0600 before any byte is
// written, and keeps the mode at 0600.
std::expected<void, std::error_code> write_env(std::string_view text);

}  // namespace corvantis::supabase
