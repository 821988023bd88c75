#pragma once
#include <filesystem>

#include "core/util.hpp"

// Where session titles are kept: the live-session listing reads them and the
// naming module writes them, so the file's name sits below both.
namespace corvantis::titles {

// ~/.corvantis/session-titles.json
inline std::filesystem::path path() {
  return util::data_dir() / "session-titles.json";
}

}  // namespace corvantis::titles
