// The whole route table: every path, its methods, what each handler takes
// from the request, and the handler.
#include "app/routes.hpp"

#include "agents/presets.hpp"
#include "app/launch_routes.hpp"
#include "app/restart.hpp"
#include "app/settings_routes.hpp"
#include "app/setup.hpp"
#include "coordination/approvals.hpp"
#include "coordination/bus.hpp"
#include "coordination/flows.hpp"
#include "coordination/passkeys.hpp"
#include "coordination/questions.hpp"
#include "coordination/todos.hpp"
#include "core/ideas.hpp"
#include "core/upload.hpp"
#include "overview/cloud.hpp"
#include "overview/history.hpp"
#include "overview/naming.hpp"
#include "overview/snapshot.hpp"
#include "services/calendar.hpp"
#include "services/cyrus.hpp"
#include "services/docker.hpp"
#include "services/gitstate.hpp"
#include "services/image.hpp"
#include "services/links.hpp"
#include "services/whatsapp.hpp"
#include "sessions/connectors.hpp"
#include "sessions/local_actions.hpp"
#include "sessions/local_api.hpp"
#include "sessions/memories.hpp"
#include "sessions/shutdown_all.hpp"
#include "sessions/tracker.hpp"
#include "web/page.hpp"
#include "web/page_state.hpp"

namespace corvantis::app {

using http::Body;
using http::Query;
using http::typed;

// Builds the table afresh on each call and returns it by value. The server start calls it once and
// wraps the result in a const router before the port is bound, so a new endpoint has to be a row
// here and can't be added while the server runs. Building it calls no handler: the rows hold
// function pointers, the wrappers that `typed` makes, and settings. A row's handler runs later,
// after the start-up code has bound each module's state. No method and path pair appears twice;
// one path with several methods takes one row for each, as "/api/memory" does with GET, PUT and
// DELETE.
std::vector<http::Route> routes() {
  // The values are positional: path, method, query mode, body mode, handler, then an optional body
  // limit and one more function. The permission hook must therefore spell out `http::kBodyLimit`
  // to reach the place after it, while the upload row stops at its own limit. `typed<T>` adapts a
  // handler that takes a parsed T after the request, as `launch::post_local_new` takes a
  // `NewSession`, and is used here only with `Body::json`, so change both together. A handler
  // without it, such as `restart::post_restart`, takes just the request. The vector copies its
  // rows from the initializer list, so a handler that can only be moved would not compile.
  return {
      {"/api/bus", "POST", Query::none, Body::json, typed<bus::Post>(&bus::post_bus)},
      {"/api/bus", "GET", Query::map, Body::none, &bus::get_bus},
      {"/api/bus/agents", "GET", Query::none, Body::none, &bus::get_bus_agents},
      {"/api/todos", "GET", Query::none, Body::none, &todos::get_todos},
      {"/api/todos", "PUT", Query::none, Body::json, &todos::put_todos},
      {"/api/todos/add", "POST", Query::none, Body::json, typed<todos::TodoAdd>(&todos::post_todos_add)},
      {"/api/todos/update", "POST", Query::none, Body::json, typed<todos::TodoUpdate>(&todos::post_todos_update)},
      {"/api/todos/delete", "POST", Query::none, Body::json, typed<todos::TodoDelete>(&todos::post_todos_delete)},
      {"/api/state", "GET", Query::none, Body::none, &settings::get_state},
      {"/api/state", "PUT", Query::none, Body::json, typed<settings::State>(&settings::put_state)},
      {"/api/presets", "GET", Query::none, Body::none, &presets::get_presets},
      {"/api/presets", "PUT", Query::none, Body::json, typed<presets::Preset>(&presets::put_presets)},
      {"/api/presets/reset", "POST", Query::none, Body::json_any, &presets::post_presets_reset},
      {"/", "GET", Query::none, Body::none, &page::get_index},
      {"/ui/{name}", "GET", Query::none, Body::none, &page::get_ui_by_name},
      {"/logo/{skin}", "GET", Query::none, Body::none, &page::get_logo_by_skin},
      {"/photo/{name}", "GET", Query::none, Body::none, &page::get_photo_by_name},
      {"/api/ui", "GET", Query::none, Body::none, &page_state::get_ui},
      {"/api/ui", "PUT", Query::none, Body::json_text, &page_state::put_ui},
      {"/api/dev/version", "GET", Query::none, Body::none, &page::get_dev_version},
      {"/api/hook/permission", "POST", Query::map, Body::json_any, &approvals::post_hook_permission, http::kBodyLimit,
       &approvals::hook_place},
      {"/api/local/approvals", "GET", Query::none, Body::none, &approvals::get_local_approvals},
      {"/api/local/approvals/{id}", "POST", Query::none, Body::json,
       typed<approvals::DecideBody>(&approvals::post_local_approvals_by_id)},
      {"/api/passkey", "GET", Query::none, Body::none, &passkeys::get_passkey},
      {"/api/passkey", "POST", Query::none, Body::json, typed<passkeys::Registration>(&passkeys::post_passkey)},
      {"/api/passkey/challenge", "POST", Query::none, Body::none, &passkeys::post_passkey_challenge},
      {"/api/restore", "POST", Query::none, Body::none, &tracker::post_restore},
      {"/api/restore/done", "POST", Query::none, Body::none, &tracker::post_restore_done},
      {"/api/local/asks", "GET", Query::none, Body::none, &local_api::get_local_asks},
      {"/api/local/{id}/events", "GET", Query::none, Body::none, &local_api::get_local_events},
      {"/api/search", "GET", Query::map, Body::none, &history::get_search},
      {"/api/local/{id}/send", "POST", Query::none, Body::json,
       http::typed<local_actions::SendBody>(&local_actions::post_local_send)},
      {"/api/local/{id}/focus", "POST", Query::none, Body::none, &local_actions::post_local_focus},
      {"/api/local/{id}/vscode", "POST", Query::none, Body::none, &local_actions::post_local_vscode},
      {"/api/local/{id}/answer", "POST", Query::none, Body::json,
       http::typed<local_actions::PickBody>(&local_actions::post_local_answer)},
      {"/api/local/{id}/close", "POST", Query::none, Body::none, &local_actions::post_local_close},
      {"/api/local/{id}/resume", "POST", Query::none, Body::none, &launch::post_local_resume},
      {"/api/local/new", "POST", Query::none, Body::json, http::typed<launch::NewSession>(&launch::post_local_new)},
      {"/api/dirs", "GET", Query::none, Body::none, &launch::get_dirs},
      {"/api/shutdown", "POST", Query::none, Body::none, &shutdown_all::post_shutdown},
      {"/api/flows", "GET", Query::none, Body::none, &flows::get_flows},
      {"/api/flows", "PUT", Query::none, Body::json, http::typed<std::vector<flows::Flow>>(&flows::put_flows)},
      {"/api/local/{id}/rename", "POST", Query::none, Body::json, typed<naming::Rename>(&naming::post_local_rename)},
      {"/api/snapshot", "GET", Query::map, Body::none, &snapshot::get_snapshot},
      {"/api/inbox", "GET", Query::none, Body::none, &cloud::get_inbox},
      {"/api/cloud/{id}/events", "GET", Query::none, Body::none, &cloud::get_cloud_events},
      {"/api/cloud/{id}/send", "POST", Query::none, Body::json, typed<cloud::SendBody>(&cloud::post_cloud_send)},
      {"/api/cloud/{id}/permission", "POST", Query::none, Body::json,
       typed<cloud::PermissionBody>(&cloud::post_cloud_permission)},
      {"/api/questions", "GET", Query::map, Body::none, &questions::get_questions},
      {"/api/questions", "POST", Query::none, Body::json,
       typed<std::vector<questions::QItem>>(&questions::post_questions)},
      {"/api/questions/dismiss", "POST", Query::none, Body::json,
       typed<questions::Dismiss>(&questions::post_questions_dismiss)},
      {"/api/links", "GET", Query::none, Body::none, &links::get_links},
      {"/api/preview/{kind}/{id}", "GET", Query::none, Body::none, &links::get_preview_by_kind_id},
      {"/api/cyrus/{id}/activities", "GET", Query::none, Body::none, &cyrus::get_cyrus_activities},
      {"/api/code/pr", "GET", Query::map, Body::none, &gitstate::get_code_pr},
      {"/api/setup", "GET", Query::none, Body::none, &setup::get_setup},
      {"/api/setup/supabase", "POST", Query::none, Body::json,
       http::typed<setup::Supabase>(&setup::post_setup_supabase)},
      {"/api/setup/done", "POST", Query::none, Body::none, &setup::post_setup_done},
      {"/api/setup/sql", "GET", Query::none, Body::none, &setup::get_setup_sql},
      {"/api/setup/claude", "POST", Query::none, Body::none, &setup::post_setup_claude},
      {"/api/restart", "POST", Query::none, Body::none, &restart::post_restart},
      {"/api/ideas", "GET", Query::none, Body::none, &ideas::get_ideas},
      {"/api/ideas", "POST", Query::none, Body::json, http::typed<ideas::NewIdea>(&ideas::post_ideas)},
      {"/api/upload", "POST", Query::none, Body::raw, &upload::post_upload, upload::kRouteLimit},
      {"/api/memory", "GET", Query::none, Body::none, &memories::get_memory},
      {"/api/memory", "PUT", Query::none, Body::json, http::typed<memories::MemoryBody>(&memories::put_memory)},
      {"/api/memory", "DELETE", Query::none, Body::json, http::typed<memories::MemoryBody>(&memories::delete_memory)},
      {"/api/connectors", "GET", Query::map, Body::none, &connectors::get_connectors},
      {"/api/calendar", "GET", Query::none, Body::none, &calendar::get_calendar},
      {"/api/docker", "GET", Query::none, Body::none, &docker::get_docker},
      {"/api/image", "POST", Query::none, Body::json, http::typed<image::Gen>(&image::post_image)},
      {"/api/image", "GET", Query::map, Body::none, &image::get_image},
      {"/api/wa", "GET", Query::none, Body::none, &whatsapp::get_wa},
      {"/api/wa/me", "POST", Query::none, Body::json, http::typed<whatsapp::Me>(&whatsapp::post_wa_me)},
  };
}

}  // namespace corvantis::app
