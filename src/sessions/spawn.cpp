/*
 * Keeps the registry of started agents as one JSON file, read whole and written back whole on
 * every change. register_spawn, mark_spawn and drop_spawn hold spawned_lock from the read to the
 * end of the write, so that two changes at once can't undo each other. Each of them stops when the
 * read fails, before anything is written. records() only looks, and turns the raw values into
 * typed records.
 */
#include "sessions/spawn.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::spawn {
namespace {

using nlohmann::json;

// The limit counts bytes and only ASCII passes, so "café" is refused. A leading "-" is refused,
// one further in is fine.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 40 || n.front() == '-') return false;
  for (unsigned char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string summary(const std::optional<std::string>& persona) {
  std::string_view text = persona ? std::string_view(*persona) : std::string_view();
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    text = text.substr(0, nl);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  // The first 140 characters, without the "…" that clip would add.
  auto clipped = util::clip(text, 140);
  // The "…" takes three bytes in UTF-8: 200 ASCII characters come back from clip as 143 bytes and
  // are cut to 140. Text that was short enough comes back unchanged and must not lose its end.
  if (clipped != text) clipped.resize(clipped.size() - 3);
  return clipped;
}

// The caller holds spawned_lock.
std::expected<void, std::error_code> write(const Registry& reg) {
  return files::write_local(spawned_path(), util::dump(json(reg)));
}

}  // namespace

std::filesystem::path spawned_path() {
  return util::home() / ".corvantis/spawned.json";
}

std::mutex& spawned_lock() {
  return files::guard(spawned_path());
}

std::map<std::string, SpawnRecord> records() {
  std::map<std::string, SpawnRecord> out;
  for (const auto& [name, raw] : files::read_json<Registry>(spawned_path()))
    out.emplace(name, record::from_json<SpawnRecord>(raw).value_or(SpawnRecord{}));
  return out;
}

void drop_spawn(const std::string& name) {
  std::lock_guard lock(spawned_lock());
  auto reg = files::read_cache<Registry>(spawned_path());
  // An unknown name leaves the file untouched.
  if (!reg || reg->erase(name) == 0) return;
  if (auto w = write(*reg); !w) logs::line("spawned.json: {}", w.error().message());
}

err::Result<std::string> register_spawn(const std::optional<std::string>& name,
                                        const std::optional<std::string>& persona) {
  std::lock_guard lock(spawned_lock());
  // A registry that cannot be read is refused rather than replaced by one
  // holding only the new agent; a damaged one is set aside first.
  auto reg = files::read_cache<Registry>(spawned_path());
  if (!reg) return err::failed(reg.error());
  std::string settled(name ? util::trim_space(*name) : std::string_view());
  if (settled.empty()) {
    // A generated name never replaces an agent already registered under it.
    do settled = "agent-" + util::new_uuid().substr(0, 4);
    while (reg->contains(settled));
  } else if (!valid_name(settled)) {
    return err::invalid("name: up to 40 letters, numbers, space - _ .");
  } else if (reg->contains(settled)) {
    return err::invalid("an agent with that name already exists");
  }
  (*reg)[settled] = record::to_json(SpawnRecord{.persona = summary(persona), .at = util::now_ms()});
  // The name counts as taken only once this write succeeds; until then it exists just in the local
  // copy.
  if (auto w = write(*reg); !w) return err::failed(w.error());
  return settled;
}

void mark_spawn(std::string_view name, std::string_view key, const json& value) {
  std::lock_guard lock(spawned_lock());
  auto reg = files::read_cache<Registry>(spawned_path());
  if (!reg) return;
  auto it = reg->find(std::string(name));
  if (it == reg->end()) return;
  auto& raw = it->second;
  // A null record is treated as an empty one, so that it can take the key.
  if (raw.is_null()) raw = json::object();
  // A hand-edited record that is no object cannot take a key: left alone.
  auto rec = record::from_json<SpawnRecord>(raw);
  if (!rec) return;
  record::set(*rec, key, value);
  raw = record::to_json(*rec);
  (void)write(*reg);
}

}  // namespace corvantis::spawn
