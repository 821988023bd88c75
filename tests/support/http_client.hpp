#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/outside.hpp"

namespace corvantis::testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to a loopback server through the system's own HTTP client.
outside::Response request(const std::string& method, const std::string& url, const std::string& body = {},
                          Headers headers = {});
outside::Response get(const std::string& url, Headers headers = {});
// A JSON body with "Content-Type: application/json".
outside::Response send_json(const std::string& method, const std::string& url, const nlohmann::json& body);

// A blocking TCP connection to the loopback port; throws when it cannot be
// made.
files::Fd connect_loopback(unsigned short port);

// Writes all of `bytes` to a blocking socket; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);

// Sends bytes as they are over one loopback connection, optionally closes
// the sending side, and reads until the server closes or the time is up.
// Send failures (the server may close early) are ignored.
std::string raw_exchange(unsigned short port, const std::string& bytes, bool half_close = false,
                         int timeout_ms = 20000);

// The status of the final reply in raw_exchange's text (interim 1xx replies
// skipped), or 0 when there is none.
unsigned final_status(const std::string& text);

}  // namespace corvantis::testing_support
