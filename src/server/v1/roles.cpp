/*
 * Binds the roles endpoints to the shared resource templates. The Roles trait struct names the
 * UserClient calls, the reply accessors and the document keys, and each exported function forwards
 * its arguments to the matching resource:: template instantiated on it. The request body is a
 * JsonRole whose only member is the Role message, so convert passes the decoded message on without
 * building it field by field. The two explicit instantiations at the end compile the extracting
 * handlers for post and put here, where JsonRole is a complete type.
 */
#include "server/v1/roles.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::roles {

// Complete type behind the header's forward declaration; its only member is the Role message,
// filled directly from the value under "role".
struct JsonRole {
  user::v1::Role role;
};

namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Role;
using user::v1::RoleFilter;

// The descriptor read_json uses; the one member's type is the Role message, so its value is read
// as that message rather than through a submitted record, as the tags endpoints do.
constexpr auto kJsonRole = json::record<JsonRole>("JsonRole", json::member<&JsonRole::role>("role"));

// Declares no kQuery or kFilter, unlike Tags, so its list filter has no keys to read.
struct Roles {
  using Item = Role;
  using Body = JsonRole;
  static constexpr log::Target kLog{"vantor_rest_server::v1::roles"};
  static constexpr resource::DocumentKeys kKeys{"role", "roles"};
  static constexpr auto kFind = &UserClient::find_role;
  static constexpr auto kFindMany = &UserClient::find_many_roles;
  static constexpr auto kValidate = &UserClient::validate_role;
  static constexpr auto kCreate = &UserClient::create_role;
  static constexpr auto kUpdate = &UserClient::update_role;
  static constexpr auto kDelete = &UserClient::delete_role;
  // Returns null when the reply carries no role, so a missing role can be told apart from an empty
  // one.
  static const Item* item(const auto& reply) { return reply.has_role() ? &reply.role() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_role(); }
  static const auto& items(const auto& reply) { return reply.roles(); }
  // Takes the body by rvalue and moves the message out; the body must not be read afterwards.
  static Item convert(Body&& body) { return std::move(body.role); }
};

}  // namespace

bool read_json(json::Reader& reader, JsonRole& document) {
  return json::read_record(reader, kJsonRole, document);
}

RoleFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Roles>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Roles>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Roles>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state, http::body::Json<JsonRole> body,
                                           http::Request& request) {
  return resource::post<Roles>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(const AppState& state, http::body::Json<JsonRole> body,
                                          http::Request& request) {
  // No PathId here: the id travels in the body, which is why the "/roles" put row has an empty
  // path.
  return resource::put_in_body<Roles>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Roles>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::roles

// Explicit instantiation definitions for the header's extern template declarations; without them,
// files that see only the extern declarations would have no definition of these two handlers to
// link against.
template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::roles::post>(vantor::server::http::Request&);
template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::roles::put>(vantor::server::http::Request&);
