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
#include "sessions/shutdown.hpp"
#include "sessions/tracker.hpp"
#include "web/page.hpp"
#include "web/page_state.hpp"

namespace app {

using http::Body;
using http::Query;
using http::typed;

std::vector<http::Route> routes() {
  return {
      {"/api/bus", "POST", Query::none, Body::json, typed<bus::Post>(&bus::post)},
      {"/api/bus", "GET", Query::map, Body::none, &bus::list},
      {"/api/bus/agents", "GET", Query::none, Body::none, &bus::agents},
      {"/api/todos", "GET", Query::none, Body::none, &todos::todos_get},
      {"/api/todos", "PUT", Query::none, Body::json, &todos::todos_put},
      {"/api/todos/add", "POST", Query::none, Body::json, typed<todos::TodoAdd>(&todos::todo_add)},
      {"/api/todos/update", "POST", Query::none, Body::json, typed<todos::TodoUpdate>(&todos::todo_update)},
      {"/api/todos/delete", "POST", Query::none, Body::json, typed<todos::TodoDelete>(&todos::todo_delete)},
      {"/api/state", "GET", Query::none, Body::none, &settings::get_state},
      {"/api/state", "PUT", Query::none, Body::json, typed<settings::State>(&settings::put_state)},
      {"/api/presets", "GET", Query::none, Body::none, &presets::presets_get},
      {"/api/presets", "PUT", Query::none, Body::json, typed<presets::Preset>(&presets::presets_put)},
      {"/api/presets/reset", "POST", Query::none, Body::json_any, &presets::presets_reset},
      {"/", "GET", Query::none, Body::none, &page::index},
      {"/ui/{name}", "GET", Query::none, Body::none, &page::ui_file},
      {"/logo/{skin}", "GET", Query::none, Body::none, &page::logo},
      {"/photo/{name}", "GET", Query::none, Body::none, &page::photo},
      {"/api/ui", "GET", Query::none, Body::none, &page_state::ui_get},
      {"/api/ui", "PUT", Query::none, Body::json_text, &page_state::ui_put},
      {"/api/dev/version", "GET", Query::none, Body::none, &page::dev_version},
      {"/api/hook/permission", "POST", Query::map, Body::json_any, &approvals::hook},
      {"/api/local/approvals", "GET", Query::none, Body::none, &approvals::list},
      {"/api/local/approvals/{id}", "POST", Query::none, Body::json, typed<approvals::DecideBody>(&approvals::decide)},
      {"/api/passkey", "GET", Query::none, Body::none, &passkeys::passkeys},
      {"/api/passkey", "POST", Query::none, Body::json, typed<passkeys::Registration>(&passkeys::passkey_register)},
      {"/api/passkey/challenge", "POST", Query::none, Body::none, &passkeys::passkey_challenge},
      {"/api/restore", "POST", Query::none, Body::none, &tracker::restore_take},
      {"/api/restore/done", "POST", Query::none, Body::none, &tracker::restore_done},
      {"/api/local/asks", "GET", Query::none, Body::none, &local_api::local_asks},
      {"/api/local/{id}/events", "GET", Query::none, Body::none, &local_api::local_events},
      {"/api/search", "GET", Query::map, Body::none, &history::search_route},
      {"/api/local/{id}/send", "POST", Query::none, Body::json,
       http::typed<local_actions::SendBody>(&local_actions::local_send)},
      {"/api/local/{id}/focus", "POST", Query::none, Body::none, &local_actions::local_focus},
      {"/api/local/{id}/vscode", "POST", Query::none, Body::none, &local_actions::local_vscode},
      {"/api/local/{id}/answer", "POST", Query::none, Body::json,
       http::typed<local_actions::PickBody>(&local_actions::local_answer)},
      {"/api/local/{id}/close", "POST", Query::none, Body::none, &local_actions::local_close},
      {"/api/local/{id}/resume", "POST", Query::none, Body::none, &launch::local_resume},
      {"/api/local/new", "POST", Query::none, Body::json, http::typed<launch::NewSession>(&launch::local_new)},
      {"/api/dirs", "GET", Query::none, Body::none, &launch::dirs},
      {"/api/shutdown", "POST", Query::none, Body::none, &shutdown_all::start},
      {"/api/flows", "GET", Query::none, Body::none, &flows::get},
      {"/api/flows", "PUT", Query::none, Body::json, http::typed<std::vector<flows::Flow>>(&flows::put)},
      {"/api/local/{id}/rename", "POST", Query::none, Body::json, typed<naming::Rename>(&naming::local_rename)},
      {"/api/snapshot", "GET", Query::map, Body::none, &snapshot::snapshot},
      {"/api/inbox", "GET", Query::none, Body::none, &cloud::inbox},
      {"/api/cloud/{id}/events", "GET", Query::none, Body::none, &cloud::cloud_events},
      {"/api/cloud/{id}/send", "POST", Query::none, Body::json, typed<cloud::SendBody>(&cloud::cloud_send)},
      {"/api/cloud/{id}/permission", "POST", Query::none, Body::json,
       typed<cloud::PermissionBody>(&cloud::cloud_permission)},
      {"/api/questions", "GET", Query::map, Body::none, &questions::questions_list},
      {"/api/questions", "POST", Query::none, Body::json, typed<std::vector<questions::QItem>>(&questions::questions)},
      {"/api/questions/dismiss", "POST", Query::none, Body::json,
       typed<questions::Dismiss>(&questions::questions_dismiss)},
      {"/api/links", "GET", Query::none, Body::none, &links::link_patterns},
      {"/api/preview/{kind}/{id}", "GET", Query::none, Body::none, &links::link_preview},
      {"/api/cyrus/{id}/activities", "GET", Query::none, Body::none, &cyrus::cyrus_activities},
      {"/api/code/pr", "GET", Query::map, Body::none, &gitstate::code_pr},
      {"/api/setup", "GET", Query::none, Body::none, &setup::get},
      {"/api/setup/supabase", "POST", Query::none, Body::json, http::typed<setup::Supabase>(&setup::supabase)},
      {"/api/setup/done", "POST", Query::none, Body::none, &setup::done},
      {"/api/setup/sql", "GET", Query::none, Body::none, &setup::sql},
      {"/api/setup/claude", "POST", Query::none, Body::none, &setup::connect_claude},
      {"/api/restart", "POST", Query::none, Body::none, &restart::restart},
      {"/api/ideas", "GET", Query::none, Body::none, &ideas::ideas_get},
      {"/api/ideas", "POST", Query::none, Body::json, http::typed<ideas::NewIdea>(&ideas::ideas_add)},
      {"/api/upload", "POST", Query::none, Body::raw, &upload::upload, upload::kRouteLimit},
      {"/api/memory", "GET", Query::none, Body::none, &memories::memories},
      {"/api/memory", "PUT", Query::none, Body::json, http::typed<memories::MemoryBody>(&memories::memory_put)},
      {"/api/memory", "DELETE", Query::none, Body::json, http::typed<memories::MemoryBody>(&memories::memory_delete)},
      {"/api/connectors", "GET", Query::map, Body::none, &connectors::connectors},
      {"/api/calendar", "GET", Query::none, Body::none, &calendar::calendar_next},
      {"/api/docker", "GET", Query::none, Body::none, &docker::docker},
      {"/api/image", "POST", Query::none, Body::json, http::typed<image::Gen>(&image::generate)},
      {"/api/image", "GET", Query::map, Body::none, &image::serve},
      {"/api/wa", "GET", Query::none, Body::none, &wa::status},
      {"/api/wa/me", "POST", Query::none, Body::json, http::typed<wa::Me>(&wa::message_me)},
  };
}

}  // namespace app
