#pragma once
#include <optional>
#include <string>
#include <string_view>

// Names around git: GitHub remotes and branch names.
namespace corvantis::gitstate {

// "owner/name" of a GitHub remote URL (SSH or HTTPS form, with or without
// ".git"), or none for any other URL.
std::optional<std::string> parse_remote(std::string_view url);

// A branch name that is safe to hand to git and gh.
bool valid_branch(std::string_view name);

// The length in bytes of the Unicode white-space character that text starts
// with; 0 when it starts with anything else.
std::size_t space_len(std::string_view text);

}  // namespace corvantis::gitstate
