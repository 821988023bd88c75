#pragma once
#include <fmt/format.h>

#include <string_view>
#include <utility>

// The one way to write to standard error. A line is written exactly as
// given, with its line feed, in one write: several lines' texts are fixed
// (tests and operators match them), so nothing is put in front.
namespace corvantis::logs {

void line(std::string_view text);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace corvantis::logs
