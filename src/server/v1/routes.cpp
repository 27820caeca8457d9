#include "server/v1/routes.h"

#include "server/http/handler.h"
#include "server/http/reply.h"
#include "server/v1/action_accept_invites.h"
#include "server/v1/api_keys.h"
#include "server/v1/devices.h"
#include "server/v1/facilities.h"
#include "server/v1/health.h"
#include "server/v1/info.h"
#include "server/v1/invites.h"
#include "server/v1/linked_accounts.h"
#include "server/v1/roles.h"
#include "server/v1/tags.h"
#include "server/v1/teams.h"
#include "server/v1/tokens.h"
#include "server/v1/users.h"

#include <memory>
#include <optional>
#include <string_view>

namespace vantor::server::v1 {
namespace {

using http::Method;
using http::Scope;

constexpr Method GET = Method::kGet;
constexpr Method POST = Method::kPost;
constexpr Method PUT = Method::kPut;
constexpr Method DELETE = Method::kDelete;

// A route whose handler is not written yet answers exactly like a path without a route, so the
// table can be complete (and tested) before its handlers are.
boost::asio::awaitable<http::Reply> pending(http::Request&) { co_return http::not_found(); }

// The route table in registration order: sub-scope, resource path, route name, method, handler.
// Sub-scopes are added to "/v1" in the order of their first row.
struct RouteRow {
  std::string_view scope;
  std::string_view path;
  std::string_view name;
  Method method;
  http::Handler handler;
};

constexpr RouteRow kRoutes[] = {
    {"/actionAcceptInvites", "/{id}", "get", GET, http::handler<&action_accept_invites::get>},
    {"/apiKeys", "/{id}", "delete", DELETE, http::handler<&api_keys::delete_>},
    {"/apiKeys", "", "get_many", GET, http::handler<&api_keys::get_many>},
    {"/apiKeys", "/{id}", "get_single", GET, http::handler<&api_keys::get_single>},
    {"/apiKeys", "", "post", POST, http::handler<&api_keys::post>},
    {"/devices", "/{id}", "delete", DELETE, http::handler<&devices::delete_>},
    {"/devices", "", "get_many", GET, http::handler<&devices::get_many>},
    {"/devices", "/{id}", "get_single", GET, http::handler<&devices::get_single>},
    {"/devices", "", "post", POST, http::handler<&devices::post>},
    {"/devices", "/{id}", "put", PUT, http::handler<&devices::put>},
    {"/devices", "/{id}/metricsStream", "get_ws", GET, pending},
    {"/facilities", "/{id}", "delete", DELETE, http::handler<&facilities::delete_>},
    {"/facilities", "", "get_many", GET, http::handler<&facilities::get_many>},
    {"/facilities", "/{id}", "get_single", GET, http::handler<&facilities::get_single>},
    {"/facilities", "", "post", POST, http::handler<&facilities::post>},
    {"/facilities", "/{id}", "put", PUT, http::handler<&facilities::put>},
    {"/facilities", "/{id}/metricsStream", "get_ws", GET, pending},
    {"/fileGroups", "/{id}", "delete", DELETE, pending},
    {"/fileGroups", "", "get_many", GET, pending},
    {"/fileGroups", "/{id}", "get_single", GET, pending},
    {"/fileGroups", "", "post", POST, pending},
    {"/fileGroups", "/{id}", "put", PUT, pending},
    {"/fileGroupMembers", "/{id}", "delete", DELETE, pending},
    {"/fileGroupMembers", "/{id}", "get_single", GET, pending},
    {"/fileGroupMembers", "", "post", POST, pending},
    {"/fileGroupMembers", "/{id}", "put", PUT, pending},
    {"/fileInfos", "/{id}", "get_single", GET, pending},
    {"/files", "/{id}", "get", GET, pending},
    {"/fileUpload", "", "post", POST, pending},
    {"/health", "", "get", GET, http::handler<&health::get>},
    {"/info", "", "get", GET, http::handler<&info::get>},
    {"/invites", "/{id}", "delete", DELETE, http::handler<&invites::delete_>},
    {"/invites", "", "get_many", GET, http::handler<&invites::get_many>},
    {"/invites", "/{id}", "get_single", GET, http::handler<&invites::get_single>},
    {"/invites", "", "post", POST, http::handler<&invites::post>},
    {"/lambdas", "/{id}", "delete", DELETE, pending},
    {"/lambdas", "", "get_many", GET, pending},
    {"/lambdas", "/{id}", "get_single", GET, pending},
    {"/lambdas", "", "post", POST, pending},
    {"/lambdas", "/{id}", "put", PUT, pending},
    {"/lambdaTemplates", "", "get_many", GET, pending},
    {"/lambdaTemplates", "/{id}", "get_single", GET, pending},
    {"/lambdaTriggers", "/{id}", "delete", DELETE, pending},
    {"/lambdaTriggers", "", "get_many", GET, pending},
    {"/lambdaTriggers", "/{id}", "get_single", GET, pending},
    {"/lambdaTriggers", "", "post", POST, pending},
    {"/lambdaTriggers", "/{id}", "put", PUT, pending},
    {"/lambdaTriggerTemplates", "", "get_many", GET, pending},
    {"/lambdaTriggerTemplates", "/{id}", "get_single", GET, pending},
    {"/linkedAccounts", "/{id}", "delete", DELETE, http::handler<&linked_accounts::delete_>},
    {"/linkedAccounts", "", "get_many", GET, http::handler<&linked_accounts::get_many>},
    {"/linkedAccounts", "/{id}", "get_single", GET, http::handler<&linked_accounts::get_single>},
    {"/linkedAccounts", "", "post", POST, http::handler<&linked_accounts::post>},
    {"/linkedAccounts", "", "put", PUT, http::handler<&linked_accounts::put>},
    {"/roles", "/{id}", "delete", DELETE, http::handler<&roles::delete_>},
    {"/roles", "", "get_many", GET, http::handler<&roles::get_many>},
    {"/roles", "/{id}", "get_single", GET, http::handler<&roles::get_single>},
    {"/roles", "", "post", POST, http::handler<&roles::post>},
    {"/roles", "", "put", PUT, http::handler<&roles::put>},
    {"/tags", "/{id}", "delete", DELETE, http::handler<&tags::delete_>},
    {"/tags", "", "get_many", GET, http::handler<&tags::get_many>},
    {"/tags", "/{id}", "get_single", GET, http::handler<&tags::get_single>},
    {"/tags", "", "post", POST, http::handler<&tags::post>},
    {"/tags", "/{id}", "put", PUT, http::handler<&tags::put>},
    {"/teams", "/{id}", "delete", DELETE, http::handler<&teams::delete_>},
    {"/teams", "", "get_many", GET, http::handler<&teams::get_many>},
    {"/teams", "/{id}", "get_single", GET, http::handler<&teams::get_single>},
    {"/teams", "", "post", POST, http::handler<&teams::post>},
    {"/teams", "/{id}", "put", PUT, http::handler<&teams::put>},
    {"/teams", "/{id}/metricsStream", "get_ws", GET, pending},
    {"/tokenAuth", "", "create_token", POST, http::handler<&tokens::create_token>},
    {"/tokenRefresh", "", "refresh_token", POST, http::handler<&tokens::refresh_token>},
    {"/users", "", "get_many", GET, http::handler<&users::get_many>},
    {"/users", "/{id}", "get_single", GET, http::handler<&users::get_single>},
    {"/users", "/{id}/metricsStream", "get_ws", GET, pending},
};

}  // namespace

Scope new_scope() {
  Scope v1("/v1");
  std::optional<Scope> scope;
  for (const RouteRow& row : kRoutes) {
    if (!scope || scope->prefix() != row.scope) {
      if (scope) v1.mount(std::move(*scope));
      scope.emplace(std::string(row.scope));
    }
    scope->route(std::string(row.path), std::string(row.name), row.method, row.handler);
  }
  v1.mount(std::move(*scope));
  return v1;
}

http::AppFactory app_factory(protocol::Channel channel) {
  return [channel = std::move(channel)] {
    http::App app;
    app.app_data(std::make_shared<const AppState>(AppState{channel.clone()}));
    app.mount(new_scope());
    return app;
  };
}

}  // namespace vantor::server::v1
