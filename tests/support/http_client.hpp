#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/outside.hpp"

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to a loopback server through the system's own HTTP client.
outside::Response request(const std::string& method, const std::string& url, const std::string& body = {},
                          Headers headers = {});
outside::Response get(const std::string& url, Headers headers = {});
// A JSON body with "Content-Type: application/json".
outside::Response send_json(const std::string& method, const std::string& url, const nlohmann::json& body);

}  // namespace testing_support
