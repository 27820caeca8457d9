/*
 * Serves the API key resource through a traits struct, ApiKeys, that the generic resource handlers
 * are instantiated with. read_json parses a request body through the wrapper record, and convert
 * turns that body into the user service's ApiKey. Each exported handler only forwards its
 * arguments to the resource template of the same name. The traits name no update call, and no put
 * handler is exported.
 */
#include "server/v1/api_keys.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::api_keys {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::ApiKey;
using user::v1::ApiKeyFilter;

// Both members are optional strings, so a body may leave out either one; the wrapper below nests
// this record under "apiKey".
constexpr auto kSubmittedApiKey = json::record<SubmittedApiKey>(
    "SubmittedApiKey", json::member<&SubmittedApiKey::id>("id"),
    json::member<&SubmittedApiKey::description>("description"));

constexpr auto kSubmittedApiKeyWrapper = json::record<SubmittedApiKeyWrapper>(
    "SubmittedApiKeyWrapper",
    json::record_member<&SubmittedApiKeyWrapper::api_key, kSubmittedApiKey>("apiKey"));

// Traits read by resource's templates: the log target, the singular and plural document keys, the
// UserClient member functions to call, and accessors for the key inside replies and requests. item
// returns null when a reply has no key set.
struct ApiKeys {
  using Item = ApiKey;
  using Body = SubmittedApiKeyWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::api_keys"};
  static constexpr resource::DocumentKeys kKeys{"apiKey", "apiKeys"};
  static constexpr auto kFind = &UserClient::find_api_key;
  static constexpr auto kFindMany = &UserClient::find_many_api_keys;
  static constexpr auto kValidate = &UserClient::validate_api_key;
  static constexpr auto kCreate = &UserClient::create_api_key;
  static constexpr auto kDelete = &UserClient::delete_api_key;
  static const Item* item(const auto& reply) { return reply.has_api_key() ? &reply.api_key() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_api_key(); }
  static const auto& items(const auto& reply) { return reply.api_keys(); }
  static constexpr auto kQuery = resource::QueryStart::kAsIs;
  // The one accepted query key, filter[createdBy], which is written into the filter's created_by
  // field; no other filter key is listed.
  static constexpr resource::FilterKey<ApiKeyFilter> kFilter[] = {
      resource::text_key("filter[createdBy]", &ApiKeyFilter::mutable_created_by),
  };
  // The key is the record's two members and nothing more: no owner, nothing of the caller.
  static Item convert(Body&& body) {
    ApiKey key;
    // Only given members are set, so a body of {"apiKey":{}} yields a key with neither id nor
    // description set.
    if (body.api_key.id) key.set_id(std::move(*body.api_key.id));
    if (body.api_key.description) key.set_description(std::move(*body.api_key.description));
    return key;
  }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedApiKeyWrapper& document) {
  return json::read_record(reader, kSubmittedApiKeyWrapper, document);
}

ApiKeyFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<ApiKeys>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<ApiKeys>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<ApiKeys>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedApiKeyWrapper> body,
                                           http::Request& request) {
  return resource::post<ApiKeys>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<ApiKeys>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::api_keys
