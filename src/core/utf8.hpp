#pragma once
#include <string>
#include <string_view>

// Text from outside (bodies, files, other programs' output) made fit for a
// reply or a record that says it is UTF-8.
namespace corvantis::utf8 {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace corvantis::utf8
