// The strict JSON record reader: syntax, depth, duplicate keys and the typed
// conversion of the records that requests, files and outside replies carry.
#include "core/json_read.hpp"

#include <algorithm>
#include <span>

#include "app/setup.hpp"
#include "coordination/approvals.hpp"
#include "coordination/passkeys.hpp"
#include "core/json_scan.hpp"
#include "core/settings.hpp"
#include "services/usage.hpp"

using namespace corvantis;

namespace {

// Read where it stands, with every string of two bytes or more left in the
// text, the text reads as parse_or_discard reads it, and again from another
// copy of its bytes.
void in_place(std::string_view text) {
  const auto plain = json_read::parse_or_discard(text);
  std::string buffer = std::string(text) + std::string(json_read::kReadAhead, '[');
  json_read::InPlace in(std::span<char>(buffer.data(), text.size()), buffer.size(), 2);
  if (in.value().is_discarded() != plain.is_discarded()) __builtin_trap();
  if (plain.is_discarded()) return;
  if (in.copied().dump() != plain.dump()) __builtin_trap();
  std::string again(text);
  std::fill(buffer.begin(), buffer.end(), '\\');
  if (!in.again(std::span<char>(again.data(), again.size()))) __builtin_trap();
  if (in.copied().dump() != plain.dump()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_read::too_deep(text);
  auto loose = json_read::parse(text, false);
  auto strict = json_read::parse(text, true);
  // A text the strict reader accepts, the loose one accepts as the same value.
  if (strict && (!loose || *loose != *strict)) __builtin_trap();
  if (loose && json_read::too_deep(text)) __builtin_trap();
  // The fast pass reads exactly what the library itself reads, as the same
  // value of the same kinds.
  if (!json_read::too_deep(text)) {
    const auto plain = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (plain.is_discarded() == loose.has_value()) __builtin_trap();
    if (loose && loose->dump() != plain.dump()) __builtin_trap();
  }
  // The scan that keeps nothing per token calls sound only what the library
  // itself accepts.
  struct Quiet {
    bool open(bool) { return true; }
    bool close(bool) { return true; }
    bool key(std::string_view) { return true; }
    bool string(std::string_view, std::size_t, bool) { return true; }
    bool number(std::string_view) { return true; }
    bool literal(char) { return true; }
  } quiet;
  if (json_scan::scan(text, quiet) && !loose) __builtin_trap();
  // Checking without building says what reading says, with the same text.
  const auto checked = json_read::check(std::string(text), true);
  if (checked.has_value() != strict.has_value()) __builtin_trap();
  if (!checked && checked.error().message != strict.error().message) __builtin_trap();
  (void)json_read::parse_or_discard(text);
  in_place(text);
  (void)json_read::from_text<settings::State>(text);
  (void)json_read::from_text<setup::Supabase>(text);
  (void)json_read::from_text<usage::UsageFile>(text);
  (void)json_read::from_text<approvals::DecideBody>(text);
  (void)json_read::from_text<passkeys::Assertion>(text);
  (void)json_read::from_text<passkeys::Registration>(text);
  (void)json_read::from_text<std::map<std::string, nlohmann::json>>(text);
  (void)json_read::from_text<std::vector<std::optional<std::int32_t>>>(text);
  return 0;
}
