#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The dashboard's hands on one running session: type into it, bring its tab
// to the front, open its folder in VS Code, answer its question, close it.
namespace local_actions {

struct SendBody {
  static constexpr bool positional = true;
  std::string text;
};
void read(json_read::Object& o, SendBody& b);

struct PickBody {
  static constexpr bool positional = true;
  std::uint64_t index = 0;
};
void read(json_read::Object& o, PickBody& b);

runtime::task<http::Reply> post_local_send(http::Request& req, SendBody body);
runtime::task<http::Reply> post_local_focus(http::Request& req);
runtime::task<http::Reply> post_local_vscode(http::Request& req);
runtime::task<http::Reply> post_local_answer(http::Request& req, PickBody body);
runtime::task<http::Reply> post_local_close(http::Request& req);

// For callers outside the router (the shutdown watcher, the WhatsApp router).
runtime::task<http::Reply> close(std::string id);
runtime::task<http::Reply> answer(std::string id, PickBody body);

}  // namespace local_actions
