// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "coordination/bus.hpp"
#include "coordination/todos.hpp"
#include "core/http/router.hpp"
#include "core/settings.hpp"

namespace http {

// Builds the table afresh on each call and returns it by value, so the caller owns its copy and no
// state is shared here.
std::vector<Route> routes() {
  // A path served under two methods has one row for each, as /api/state has for GET and PUT. Each
  // Body::json row wraps its handler in typed with the struct for that body, so the two change
  // together; the Body::json_any row passes its handler bare.
  return {
      {"/api/bus", "POST", Query::none, Body::json, typed<bus::Post>(&bus::post)},
      {"/api/bus", "GET", Query::map, Body::none, &bus::list},
      {"/api/bus/agents", "GET", Query::none, Body::none, &bus::agents},
      {"/api/todos", "GET", Query::none, Body::none, &todos::todos_get},
      {"/api/todos", "PUT", Query::none, Body::json_any, &todos::todos_put},
      {"/api/todos/add", "POST", Query::none, Body::json, typed<todos::TodoAdd>(&todos::todo_add)},
      {"/api/todos/update", "POST", Query::none, Body::json, typed<todos::TodoUpdate>(&todos::todo_update)},
      {"/api/todos/delete", "POST", Query::none, Body::json, typed<todos::TodoDelete>(&todos::todo_delete)},
      {"/api/state", "GET", Query::none, Body::none, &settings::get_state},
      {"/api/state", "PUT", Query::none, Body::json, typed<settings::State>(&settings::put_state)},
  };
}

}  // namespace http
