#pragma once
#include <string_view>

// Git and pull-request state of the code agents work on, and the rules for
// repository names that other parts reuse.
namespace gitstate {

// True when text is "owner/name": split at the first "/", both sides
// non-empty and made only of ASCII letters, digits, ".", "_" and "-".
bool valid_repo(std::string_view text);

}  // namespace gitstate
