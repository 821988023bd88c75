#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

// The store mirror (namespace `store`: `sync` is taken by the C library). Mirrored files under ~/.corvantis are queued for the
// Supabase store whenever they are written.
namespace store {

// Queues one local file for the store when it is one of the mirrored files.
void mirror(const std::filesystem::path& path);

// The store key of a local file ("personas/ceo.md"), or none when the file
// is not mirrored.
std::optional<std::string> key_of(const std::filesystem::path& path);

// Queues an upsert of one key (with a value) or its deletion (without).
void enqueue(std::string key, std::optional<nlohmann::json> value);

// files::write_local followed by store::mirror of the written file.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace store
