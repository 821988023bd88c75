#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/json_read.hpp"
#include "core/outside.hpp"
#include "core/runtime.hpp"
#include "services/forecast.hpp"

// How much of the operator's plan is used: the plan-usage endpoint, asked at
// most every ten minutes and less often while it fails, or the copy the
// agent CLI keeps when that is newer; with the weekly forecast.
namespace corvantis::usage {

// The module's process state: src/app builds it and binds it once.
struct State {
  // One look at the usage at a time: a second caller waits and then finds
  // the first one's answer in the file.
  runtime::AsyncMutex lock;
  // The weekly forecast's ledger of the transcripts' costs, scanned further
  // on each forecast by one blocking job at a time.
  struct Ledger {
    std::mutex lock;
    forecast::Ledger ledger;
  } ledger;
};
void bind(State& state);

// ~/.corvantis/usage.json: the last answer and the fetch bookkeeping.
struct UsageFile {
  std::int64_t fetched_ms = 0;
  nlohmann::json data;  // null before the first success
  std::int64_t last_attempt_ms = 0;
  std::uint32_t fails = 0;
  std::optional<std::string> error;

  static constexpr std::array field_rules{described::Field{"data", described::opt},
                                          described::Field{"error", described::opt}};
};
BOOST_DESCRIBE_STRUCT(UsageFile, (), (fetched_ms, data, last_attempt_ms, fails, error))
std::string to_file(const UsageFile& f);

std::filesystem::path usage_path();

// The agent CLI's own cached copy in ~/.claude.json: (time, document).
std::optional<std::pair<std::int64_t, nlohmann::json>> claude_cached_usage();

// The view of one usage document: limits (those whose reset has passed
// read 0 %, "normal", reset true), extra_usage, fetched, source.
nlohmann::json usage_view(const nlohmann::json& doc, std::int64_t fetched, std::string_view source,
                          std::int64_t now_ms);

// Milliseconds to wait after n failures in a row (120 s doubling, 1,800 s
// at most); 120 s for none.
std::int64_t backoff_ms(std::uint32_t fails);

// The usage view, or an error text that carries no token.
runtime::task<std::expected<nlohmann::json, std::string>> usage(outside::Client client, std::string token);

// The view with `forecast` added when it has a weekly limit to forecast.
runtime::task<nlohmann::json> with_forecast(nlohmann::json view);

}  // namespace corvantis::usage
