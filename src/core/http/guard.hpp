#pragma once
#include <optional>
#include <string_view>

// The loopback guard: only requests addressed to this machine's loopback
// names get through.
namespace corvantis::guard {

bool is_local_host(std::string_view text);

// host/origin: the first header of each name, if any.
bool local_only(std::optional<std::string_view> host, std::optional<std::string_view> origin);

}  // namespace corvantis::guard
