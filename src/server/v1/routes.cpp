/*
 * Builds the /v1 route tree from one constant table, and wraps it in the per-worker application
 * factory. new_scope walks kRoutes in order and opens a new sub-scope whenever a row's scope
 * differs from the open one, mounting the finished scope on "/v1". Rows of one scope must
 * therefore stay adjacent, or a second scope with the same prefix would be mounted. app_factory
 * keeps the channel and, on each call, builds an App whose shared AppState holds a clone of it and
 * whose only service is a fresh new_scope().
 */
#include "server/v1/routes.h"

#include "server/http/extract/handler.h"
#include "server/http/reply.h"
#include "server/v1/action_accept_invites.h"
#include "server/v1/api_keys.h"
#include "server/v1/device_metrics.h"
#include "server/v1/devices.h"
#include "server/v1/facilities.h"
#include "server/v1/facility_metrics.h"
#include "server/v1/file_group_members.h"
#include "server/v1/file_groups.h"
#include "server/v1/file_infos.h"
#include "server/v1/files.h"
#include "server/v1/health.h"
#include "server/v1/info.h"
#include "server/v1/invites.h"
#include "server/v1/lambda_templates.h"
#include "server/v1/lambda_trigger_templates.h"
#include "server/v1/lambda_triggers.h"
#include "server/v1/lambdas.h"
#include "server/v1/linked_accounts.h"
#include "server/v1/roles.h"
#include "server/v1/tags.h"
#include "server/v1/team_metrics.h"
#include "server/v1/teams.h"
#include "server/v1/tokens.h"
#include "server/v1/user_metrics.h"
#include "server/v1/users.h"

#include <memory>
#include <optional>
#include <string_view>

namespace vantor::server::v1 {
namespace {

using http::Method;
using http::Scope;

// The table names methods without their enum, so that each row reads as the route it adds.
using enum Method;

// The route table in registration order: sub-scope, resource path, route name, method, handler.
// Sub-scopes are added to "/v1" in the order of their first row.
struct RouteRow {
  // Sub-scope prefix under /v1; compared with Scope::prefix() to detect where the next group
  // starts.
  std::string_view scope;
  // Path inside the sub-scope: empty for the collection, "/{id}" for one item,
  // "/{id}/metricsStream" for a stream.
  std::string_view path;
  // Passed unchanged to Scope::route; within one scope each name appears once in this table.
  std::string_view name;
  Method method;
  // Each entry is http::extract::handler instantiated on one endpoint function, so the table
  // stores the same handler type for functions with different parameters.
  http::Handler handler;
};

// 75 rows in 23 adjacent scope groups. A metrics stream row sits in its resource's scope, although
// its handler comes from the *_metrics namespace. Only "/roles" and "/linkedAccounts" register put
// on the empty path; the other put rows take "/{id}". "/fileUpload" reuses files::post under its
// own scope.
constexpr RouteRow kRoutes[] = {
    {"/actionAcceptInvites", "/{id}", "get", kGet, http::extract::handler<&action_accept_invites::get>},
    {"/apiKeys", "/{id}", "delete", kDelete, http::extract::handler<&api_keys::delete_>},
    {"/apiKeys", "", "get_many", kGet, http::extract::handler<&api_keys::get_many>},
    {"/apiKeys", "/{id}", "get_single", kGet, http::extract::handler<&api_keys::get_single>},
    {"/apiKeys", "", "post", kPost, http::extract::handler<&api_keys::post>},
    {"/devices", "/{id}", "delete", kDelete, http::extract::handler<&devices::delete_>},
    {"/devices", "", "get_many", kGet, http::extract::handler<&devices::get_many>},
    {"/devices", "/{id}", "get_single", kGet, http::extract::handler<&devices::get_single>},
    {"/devices", "", "post", kPost, http::extract::handler<&devices::post>},
    {"/devices", "/{id}", "put", kPut, http::extract::handler<&devices::put>},
    {"/devices", "/{id}/metricsStream", "get_ws", kGet, http::extract::handler<&device_metrics::get_ws>},
    {"/facilities", "/{id}", "delete", kDelete, http::extract::handler<&facilities::delete_>},
    {"/facilities", "", "get_many", kGet, http::extract::handler<&facilities::get_many>},
    {"/facilities", "/{id}", "get_single", kGet, http::extract::handler<&facilities::get_single>},
    {"/facilities", "", "post", kPost, http::extract::handler<&facilities::post>},
    {"/facilities", "/{id}", "put", kPut, http::extract::handler<&facilities::put>},
    {"/facilities", "/{id}/metricsStream", "get_ws", kGet, http::extract::handler<&facility_metrics::get_ws>},
    {"/fileGroups", "/{id}", "delete", kDelete, http::extract::handler<&file_groups::delete_>},
    {"/fileGroups", "", "get_many", kGet, http::extract::handler<&file_groups::get_many>},
    {"/fileGroups", "/{id}", "get_single", kGet, http::extract::handler<&file_groups::get_single>},
    {"/fileGroups", "", "post", kPost, http::extract::handler<&file_groups::post>},
    {"/fileGroups", "/{id}", "put", kPut, http::extract::handler<&file_groups::put>},
    {"/fileGroupMembers", "/{id}", "delete", kDelete, http::extract::handler<&file_group_members::delete_>},
    {"/fileGroupMembers", "/{id}", "get_single", kGet, http::extract::handler<&file_group_members::get_single>},
    {"/fileGroupMembers", "", "post", kPost, http::extract::handler<&file_group_members::post>},
    {"/fileGroupMembers", "/{id}", "put", kPut, http::extract::handler<&file_group_members::put>},
    {"/fileInfos", "/{id}", "get_single", kGet, http::extract::handler<&file_infos::get_single>},
    {"/files", "/{id}", "get", kGet, http::extract::handler<&files::get>},
    {"/fileUpload", "", "post", kPost, http::extract::handler<&files::post>},
    {"/health", "", "get", kGet, http::extract::handler<&health::get>},
    {"/info", "", "get", kGet, http::extract::handler<&info::get>},
    {"/invites", "/{id}", "delete", kDelete, http::extract::handler<&invites::delete_>},
    {"/invites", "", "get_many", kGet, http::extract::handler<&invites::get_many>},
    {"/invites", "/{id}", "get_single", kGet, http::extract::handler<&invites::get_single>},
    {"/invites", "", "post", kPost, http::extract::handler<&invites::post>},
    {"/lambdas", "/{id}", "delete", kDelete, http::extract::handler<&lambdas::delete_>},
    {"/lambdas", "", "get_many", kGet, http::extract::handler<&lambdas::get_many>},
    {"/lambdas", "/{id}", "get_single", kGet, http::extract::handler<&lambdas::get_single>},
    {"/lambdas", "", "post", kPost, http::extract::handler<&lambdas::post>},
    {"/lambdas", "/{id}", "put", kPut, http::extract::handler<&lambdas::put>},
    {"/lambdaTemplates", "", "get_many", kGet, http::extract::handler<&lambda_templates::get_many>},
    {"/lambdaTemplates", "/{id}", "get_single", kGet, http::extract::handler<&lambda_templates::get_single>},
    {"/lambdaTriggers", "/{id}", "delete", kDelete, http::extract::handler<&lambda_triggers::delete_>},
    {"/lambdaTriggers", "", "get_many", kGet, http::extract::handler<&lambda_triggers::get_many>},
    {"/lambdaTriggers", "/{id}", "get_single", kGet, http::extract::handler<&lambda_triggers::get_single>},
    {"/lambdaTriggers", "", "post", kPost, http::extract::handler<&lambda_triggers::post>},
    {"/lambdaTriggers", "/{id}", "put", kPut, http::extract::handler<&lambda_triggers::put>},
    {"/lambdaTriggerTemplates", "", "get_many", kGet, http::extract::handler<&lambda_trigger_templates::get_many>},
    {"/lambdaTriggerTemplates", "/{id}", "get_single", kGet, http::extract::handler<&lambda_trigger_templates::get_single>},
    {"/linkedAccounts", "/{id}", "delete", kDelete, http::extract::handler<&linked_accounts::delete_>},
    {"/linkedAccounts", "", "get_many", kGet, http::extract::handler<&linked_accounts::get_many>},
    {"/linkedAccounts", "/{id}", "get_single", kGet, http::extract::handler<&linked_accounts::get_single>},
    {"/linkedAccounts", "", "post", kPost, http::extract::handler<&linked_accounts::post>},
    {"/linkedAccounts", "", "put", kPut, http::extract::handler<&linked_accounts::put>},
    {"/roles", "/{id}", "delete", kDelete, http::extract::handler<&roles::delete_>},
    {"/roles", "", "get_many", kGet, http::extract::handler<&roles::get_many>},
    {"/roles", "/{id}", "get_single", kGet, http::extract::handler<&roles::get_single>},
    {"/roles", "", "post", kPost, http::extract::handler<&roles::post>},
    {"/roles", "", "put", kPut, http::extract::handler<&roles::put>},
    {"/tags", "/{id}", "delete", kDelete, http::extract::handler<&tags::delete_>},
    {"/tags", "", "get_many", kGet, http::extract::handler<&tags::get_many>},
    {"/tags", "/{id}", "get_single", kGet, http::extract::handler<&tags::get_single>},
    {"/tags", "", "post", kPost, http::extract::handler<&tags::post>},
    {"/tags", "/{id}", "put", kPut, http::extract::handler<&tags::put>},
    {"/teams", "/{id}", "delete", kDelete, http::extract::handler<&teams::delete_>},
    {"/teams", "", "get_many", kGet, http::extract::handler<&teams::get_many>},
    {"/teams", "/{id}", "get_single", kGet, http::extract::handler<&teams::get_single>},
    {"/teams", "", "post", kPost, http::extract::handler<&teams::post>},
    {"/teams", "/{id}", "put", kPut, http::extract::handler<&teams::put>},
    {"/teams", "/{id}/metricsStream", "get_ws", kGet, http::extract::handler<&team_metrics::get_ws>},
    {"/tokenAuth", "", "create_token", kPost, http::extract::handler<&tokens::create_token>},
    {"/tokenRefresh", "", "refresh_token", kPost, http::extract::handler<&tokens::refresh_token>},
    {"/users", "", "get_many", kGet, http::extract::handler<&users::get_many>},
    {"/users", "/{id}", "get_single", kGet, http::extract::handler<&users::get_single>},
    {"/users", "/{id}/metricsStream", "get_ws", kGet, http::extract::handler<&user_metrics::get_ws>},
};

}  // namespace

// Trace: the first row finds scope empty and opens "/actionAcceptInvites". The "/apiKeys" row
// differs, so that scope is mounted and "/apiKeys" opened. The next four rows match and are added
// to it, and so on until "/users", which stays open when the loop ends.
Scope new_scope() {
  Scope v1("/v1");
  std::optional<Scope> scope;
  for (const RouteRow& row : kRoutes) {
    // Compared by prefix text, so the grouping depends only on the scope string of adjacent rows.
    if (!scope || scope->prefix() != row.scope) {
      if (scope) v1.mount(std::move(*scope));
      // emplace replaces the moved-from scope with a new one for this row's prefix.
      scope.emplace(std::string(row.scope));
    }
    // The string_views are copied into owned strings for the route.
    scope->route(std::string(row.path), std::string(row.name), row.method, row.handler);
  }
  // Mounts the last group, which no differing row ever closes. This depends on kRoutes having at
  // least one row, so that scope is engaged here.
  v1.mount(std::move(*scope));
  return v1;
}

// The lambda owns the moved channel for as long as the factory lives; every call clones it, so
// each App gets its own handle.
http::AppFactory app_factory(grpc::Channel channel) {
  return [channel = std::move(channel)] {
    http::App app;
    // Stored as shared_ptr to const: handlers get the state only for reading, and each App gets
    // its own instance.
    app.app_data(std::make_shared<const AppState>(AppState{channel.clone()}));
    // new_scope() runs on every call, so no two Apps share one route tree.
    app.mount(new_scope());
    return app;
  };
}

}  // namespace vantor::server::v1
