/*
 * Serves the linked accounts resource, where the request body holds the LinkedAccount message
 * itself under "linkedAccount". convert only moves that message out. The traits struct gives the
 * shared resource templates the user client's calls, the document keys and three filter keys. put
 * takes the account's id from the body through put_in_body. The explicit instantiations at the end
 * compile the two body-taking route handlers in this file.
 */
#include "server/v1/linked_accounts.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::linked_accounts {

// Defined outside the unnamed namespace so that it is the type the header declares. Inside the
// unnamed namespace it would be a different type, and read_json would not match its declaration.
struct JsonLinkedAccount {
  user::v1::LinkedAccount linked_account;
};

namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::LinkedAccount;
using user::v1::LinkedAccountFilter;

constexpr auto kJsonLinkedAccount = json::record<JsonLinkedAccount>(
    "JsonLinkedAccount", json::member<&JsonLinkedAccount::linked_account>("linkedAccount"));

struct LinkedAccounts {
  using Item = LinkedAccount;
  using Body = JsonLinkedAccount;
  static constexpr log::Target kLog{"vantor_rest_server::v1::linked_accounts"};
  static constexpr resource::DocumentKeys kKeys{"linkedAccount", "linkedAccounts"};
  static constexpr auto kFind = &UserClient::find_linked_account;
  static constexpr auto kFindMany = &UserClient::find_many_linked_accounts;
  static constexpr auto kValidate = &UserClient::validate_linked_account;
  static constexpr auto kCreate = &UserClient::create_linked_account;
  static constexpr auto kUpdate = &UserClient::update_linked_account;
  static constexpr auto kDelete = &UserClient::delete_linked_account;
  static const Item* item(const auto& reply) {
    return reply.has_linked_account() ? &reply.linked_account() : nullptr;
  }
  static Item* slot(auto& request) { return request.mutable_linked_account(); }
  static const auto& items(const auto& reply) { return reply.linked_accounts(); }
  // This resource uses kAsIs, where the lambda resources use kSkipQuestionMark.
  static constexpr auto kQuery = resource::QueryStart::kAsIs;
  static constexpr resource::FilterKey<LinkedAccountFilter> kFilter[] = {
      resource::text_key("filter[createdBy]", &LinkedAccountFilter::mutable_created_by),
      resource::text_key("filter[identityProvider]", &LinkedAccountFilter::mutable_identity_provider),
      resource::text_key("filter[user]", &LinkedAccountFilter::mutable_user),
  };
  // The message is passed on exactly as read. No defaults are filled and no field is dropped,
  // unlike the converters of the lambda resources.
  static Item convert(Body&& body) { return std::move(body.linked_account); }
};

}  // namespace

bool read_json(json::Reader& reader, JsonLinkedAccount& document) {
  return json::read_record(reader, kJsonLinkedAccount, document);
}

LinkedAccountFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<LinkedAccounts>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<LinkedAccounts>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<LinkedAccounts>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<JsonLinkedAccount> body,
                                           http::Request& request) {
  return resource::post<LinkedAccounts>(state, std::move(body), request);
}

// There is no path id to replace the body's, so the body alone names the account to update.
boost::asio::awaitable<HandlerResult> put(const AppState& state, http::body::Json<JsonLinkedAccount> body,
                                          http::Request& request) {
  return resource::put_in_body<LinkedAccounts>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<LinkedAccounts>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::linked_accounts

// These definitions match the extern template declarations in the header. Without them, the
// handlers the route table refers to would be left undefined at link time.
template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::linked_accounts::post>(
    vantor::server::http::Request&);
template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::linked_accounts::put>(
    vantor::server::http::Request&);
