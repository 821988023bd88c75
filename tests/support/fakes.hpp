#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace corvantis::testing_support {

// Fake programs first on PATH: each records its argument vector and standard
// input, and answers with canned output.
class FakeBin {
 public:
  struct Call {
    std::vector<std::string> argv;  // without the program name
    std::string stdin_text;
  };

  explicit FakeBin(const std::vector<std::string>& names);

  // Variables to give the process under test (PATH, CORVANTIS_FAKE_DIR).
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& bin() const { return bin_; }

  void set_output(const std::string& name, const std::string& out, int status = 0, const std::string& err = {});
  // A bash snippet sourced on every call (sees "$@", $call, $dir).
  void set_script(const std::string& name, const std::string& script);
  std::vector<Call> calls(const std::string& name) const;

 private:
  TempDir tmp_;
  std::filesystem::path bin_, dir_;
};

}  // namespace corvantis::testing_support
