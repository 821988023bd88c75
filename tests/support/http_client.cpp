#include "support/http_client.hpp"

#include <stdexcept>

namespace testing_support {

outside::Response request(const std::string& method, const std::string& url, const std::string& body, Headers headers) {
  outside::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout = std::chrono::seconds(60);
  auto res = outside::send(r);
  if (!res) throw std::runtime_error(res.error());
  return *res;
}

outside::Response get(const std::string& url, Headers headers) {
  return request("GET", url, {}, std::move(headers));
}

outside::Response send_json(const std::string& method, const std::string& url, const nlohmann::json& body) {
  return request(method, url, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace testing_support
