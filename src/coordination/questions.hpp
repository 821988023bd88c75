#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The questions the operator asked local sessions, with the answers found in
// the replies, labelled in batches by the Haiku model and kept until the
// operator dismisses them. The cache file is ~/.corvantis/questions.json.
namespace corvantis::questions {

// The module's process state: src/app builds it and binds it once.
struct State {
  // The cache as last read from or written to the file, with the file's
  // stamp at that moment: a file that changed underneath (the store pull
  // rewrites it) is read again before anything is served or saved.
  struct Cache {
    std::mutex m;
    std::optional<nlohmann::json> map;
    std::optional<files::Stamp> stamp;
  } cache;
  std::atomic<bool> busy{false};  // a batch is with the model
};
void bind(State& state);

// One candidate message as the page sends it.
struct QItem {
  std::string uuid;
  std::string text;
  std::vector<std::string> replies;
  bool closed = false;
  std::uint64_t n = 0;
  std::string sid;
  std::optional<std::string> at;

  static constexpr std::array field_rules{
      described::Field{"replies", described::opt}, described::Field{"closed", described::opt},
      described::Field{"n", described::opt}, described::Field{"sid", described::opt},
      described::Field{"at", described::opt}};
};
BOOST_DESCRIBE_STRUCT(QItem, (), (uuid, text, replies, closed, n, sid, at))

struct Dismiss {
  std::string uuid;
  bool dismissed = false;
};
BOOST_DESCRIBE_STRUCT(Dismiss, (), (uuid, dismissed))

std::filesystem::path qcache_path();

// The records of one session, each with its `uuid`, in the text order of
// their `at` (a missing `at` first).
nlohmann::json session_questions(const nlohmann::json& cache, std::string_view sid);

// The labelling prompt for a batch.
std::string label_prompt(const std::vector<QItem>& items);

// The labelling task for at most 20 items; one runs at a time.
runtime::task<void> haiku_questions(std::vector<QItem> items);

runtime::task<http::Reply> post_questions(http::Request& req, std::vector<QItem> items);
runtime::task<http::Reply> get_questions(http::Request& req);
runtime::task<http::Reply> post_questions_dismiss(http::Request& req, Dismiss body);

}  // namespace corvantis::questions
