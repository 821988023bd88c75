// A session registry entry (~/.claude/sessions/<pid>.json) as the live
// listing, the status reader and the spawn-record match read it.
#include "sessions/registry.hpp"

#include <fstream>

#include "core/json_read.hpp"
#include "fuzz.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto file = [] {
    auto dir = fuzz::home() / ".claude" / "sessions";
    std::filesystem::create_directories(dir);
    // Named after a process that is alive: this one.
    return dir / (std::to_string(::getpid()) + ".json");
  }();
  fuzz::Input in(data, size);
  const auto spawned_text = in.text(1024);
  const auto text = in.rest();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  (void)registry::session_entries();
  (void)registry::statuses({"6f1c2a4e-0000-4000-8000-000000000001", ""});

  auto entry = json_read::parse_or_discard(text);
  auto spawned = json_read::from_text<std::map<std::string, nlohmann::json>>(spawned_text);
  if (!entry.is_discarded() && spawned)
    (void)registry::spawn_entry(*spawned, entry, {{"6f1c2a4e-0000-4000-8000-000000000001", "builder"}});
  if (!entry.is_discarded())
    (void)registry::attach_tasks(entry, std::chrono::system_clock::time_point(std::chrono::seconds(1765500000)),
                                 "alpha");
  return 0;
}
