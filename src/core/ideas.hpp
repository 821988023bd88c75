#pragma once
#include <string>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The ideas backlog: IDEAS.md in the source folder, shown whole, with one
// dated line added to its Inbox section per idea.
namespace corvantis::ideas {

// The body of POST /api/ideas.
struct NewIdea {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(NewIdea, (), (text))

// The backlog with the idea line inserted: first in the Inbox, or in a new
// Inbox before the first second-level heading, or at the end.
std::string with_idea(std::string_view markdown, std::string_view line);

// GET /api/ideas
runtime::task<http::Reply> get_ideas(http::Request& req);
// POST /api/ideas
runtime::task<http::Reply> post_ideas(http::Request& req, NewIdea idea);

}  // namespace corvantis::ideas
