/*
 * Read-only users routes: the Users descriptor is handed to the generic resource templates for
 * listing, for reading a single account and for parsing the list filter. The descriptor names only
 * the find and find-many calls, with no write calls, so no route here changes an account.
 */
#include "server/v1/users.h"

#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::users {
namespace {

using grpc::UserClient;
using user::v1::Account;
using user::v1::AccountFilter;

struct Users {
  using Item = Account;
  static constexpr log::Target kLog{"vantor_rest_server::v1::users"};
  static constexpr resource::DocumentKeys kKeys{"user", "users"};
  static constexpr auto kFind = &UserClient::find_account;
  static constexpr auto kFindMany = &UserClient::find_many_accounts;
  // Yields nullptr when the reply has no account set, so whoever uses it must check before
  // dereferencing.
  static const Item* item(const auto& reply) { return reply.has_account() ? &reply.account() : nullptr; }
  static const auto& items(const auto& reply) { return reply.accounts(); }
  static constexpr auto kQuery = resource::QueryStart::kAsIs;
  // The only filter key maps "filter[email]" onto AccountFilter's email text field; any other
  // filter key fills nothing.
  static constexpr resource::FilterKey<AccountFilter> kFilter[] = {
      resource::text_key("filter[email]", &AccountFilter::mutable_email),
  };
};

}  // namespace

AccountFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Users>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Users>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  // The path id is passed on unchanged, so "me" is resolved only by the user service.
  return resource::get_single<Users>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::users
