/*
 * Builds the /v1 route table and the factory that makes each App around it. new_scope registers
 * one Scope per resource under "/v1"; each route gives a path suffix, a handler name, a method and
 * a handler. Only /health and /info reach real handlers; every other route goes through pending
 * and answers not-found. app_factory captures the channel once. Each App it makes gets its own
 * AppState, holding a clone of that channel, as shared const app data, and a freshly built copy of
 * the scope.
 */
#include "server/v1/mod.h"

#include "server/http/handler.h"
#include "server/http/reply.h"
#include "server/v1/health.h"
#include "server/v1/info.h"

#include <memory>

namespace vantor::server::v1 {
namespace {

using http::Method;
using http::Scope;

// Short aliases keep the table's columns aligned; the DELETE method is spelled delete_ because
// delete is a C++ keyword.
constexpr Method GET = Method::get;
constexpr Method POST = Method::post;
constexpr Method PUT = Method::put;
constexpr Method DELETE = Method::delete_;

// A route whose handler is not written yet answers exactly like a path without a route, so the
// table can be complete (and tested) before its handlers are.
boost::asio::awaitable<http::Reply> pending(http::Request&) { co_return http::not_found(); }

}  // namespace

// The second text of each route is the handler name that the trace records use (get_single,
// get_many, put, get_ws). A suffix "" is the collection itself, and "/{id}" is one item of it.
Scope new_scope() {
  Scope v1("/v1");
  v1.service(Scope("/actionAcceptInvites")
                 .route("/{id}", "get", GET, pending));
  v1.service(Scope("/apiKeys")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending));
  // Besides the five item routes, devices, facilities, teams and users each list a GET on
  // "/{id}/metricsStream" named get_ws. Like the rest, it is bound to pending here and answers
  // not-found.
  v1.service(Scope("/devices")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending)
                 .route("/{id}/metricsStream", "get_ws", GET, pending));
  v1.service(Scope("/facilities")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending)
                 .route("/{id}/metricsStream", "get_ws", GET, pending));
  v1.service(Scope("/fileGroups")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending));
  // fileGroupMembers has no get_many, so a GET on the bare collection matches no route of this
  // scope.
  v1.service(Scope("/fileGroupMembers")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending));
  v1.service(Scope("/fileInfos")
                 .route("/{id}", "get_single", GET, pending));
  v1.service(Scope("/files")
                 .route("/{id}", "get", GET, pending));
  v1.service(Scope("/fileUpload")
                 .route("", "post", POST, pending));
  // Of all the routes, these two alone are wired through http::handler to real functions.
  v1.service(Scope("/health")
                 .route("", "get", GET, http::handler<&health::get>));
  v1.service(Scope("/info")
                 .route("", "get", GET, http::handler<&info::get>));
  v1.service(Scope("/invites")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending));
  v1.service(Scope("/lambdas")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending));
  v1.service(Scope("/lambdaTemplates")
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending));
  v1.service(Scope("/lambdaTriggers")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending));
  v1.service(Scope("/lambdaTriggerTemplates")
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending));
  // linkedAccounts and roles register their PUT on "" rather than "/{id}": the id travels in the
  // body, which matches the put_in_body handler shape.
  v1.service(Scope("/linkedAccounts")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("", "put", PUT, pending));
  v1.service(Scope("/roles")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("", "put", PUT, pending));
  v1.service(Scope("/tags")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending));
  v1.service(Scope("/teams")
                 .route("/{id}", "delete", DELETE, pending)
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("", "post", POST, pending)
                 .route("/{id}", "put", PUT, pending)
                 .route("/{id}/metricsStream", "get_ws", GET, pending));
  // The token scopes carry one POST each, under their own handler names rather than post.
  v1.service(Scope("/tokenAuth")
                 .route("", "create_token", POST, pending));
  v1.service(Scope("/tokenRefresh")
                 .route("", "refresh_token", POST, pending));
  // users is read-only here: there is no POST, PUT or DELETE.
  v1.service(Scope("/users")
                 .route("", "get_many", GET, pending)
                 .route("/{id}", "get_single", GET, pending)
                 .route("/{id}/metricsStream", "get_ws", GET, pending));
  return v1;
}

// The channel is moved into the closure once. Each call then clones it, so every App holds its own
// channel handle while all of them come from the one given.
http::AppFactory app_factory(protocol::Channel channel) {
  return [channel = std::move(channel)] {
    http::App app;
    // AppState is const and shared, so the handlers that receive it can read the channel but never
    // swap it.
    app.app_data(std::make_shared<const AppState>(AppState{channel.clone()}));
    app.service(new_scope());
    return app;
  };
}

}  // namespace vantor::server::v1
