#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

// The store mirror (namespace `store`: `sync` is taken by the C library). Mirrored files under ~/.corvantis are queued for the
// Supabase store whenever they are written.
namespace store {

// Queues one local file for the store when it is one of the mirrored files.
void mirror(const std::filesystem::path& path);

// files::write_local followed by store::mirror of the written file.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace store
