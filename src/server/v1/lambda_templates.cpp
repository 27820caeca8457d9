/*
 * Serves the read-only lambda templates resource. One traits struct describes the resource to the
 * shared resource templates, which do the lookups, filtering and replies. Each public function
 * only forwards its arguments to the resource function of the same name.
 */
#include "server/v1/lambda_templates.h"

#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::lambda_templates {
namespace {

using grpc::UserClient;
using user::v1::LambdaTemplate;
using user::v1::LambdaTemplateFilter;

// Holds no state and every member is static. It gives the log target, the document keys for one
// item and for a list, the user client's two lookup calls and the filter keys.
struct LambdaTemplates {
  using Item = LambdaTemplate;
  static constexpr log::Target kLog{"vantor_rest_server::v1::lambda_templates"};
  static constexpr resource::DocumentKeys kKeys{"lambdaTemplate", "lambdaTemplates"};
  static constexpr auto kFind = &UserClient::find_lambda_template;
  static constexpr auto kFindMany = &UserClient::find_many_lambda_templates;
  // Returns a pointer into the reply, valid only while the reply lives, or null when the reply
  // carries no template, so that an absent item is told apart from an empty one.
  static const Item* item(const auto& reply) {
    return reply.has_lambda_template() ? &reply.lambda_template() : nullptr;
  }
  static const auto& items(const auto& reply) { return reply.lambda_templates(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  static constexpr resource::FilterKey<LambdaTemplateFilter> kFilter[] = {
      resource::text_key("filter[name]", &LambdaTemplateFilter::mutable_name),
      resource::text_key("filter[ownerAccount]", &LambdaTemplateFilter::mutable_owner_account),
      resource::text_key("filter[ownerTeam]", &LambdaTemplateFilter::mutable_owner_team),
  };
};

}  // namespace

LambdaTemplateFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<LambdaTemplates>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<LambdaTemplates>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<LambdaTemplates>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::lambda_templates
