/*
 * Serves the read-only lambda trigger templates resource. A static traits struct names the user
 * client's single and list lookups, the document keys and the filter keys, and the shared resource
 * templates do the work from it. Each public function forwards to the resource function of its
 * name. This resource has no body, validation, create, update or delete.
 */
#include "server/v1/lambda_trigger_templates.h"

#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::lambda_trigger_templates {
namespace {

using grpc::UserClient;
using user::v1::LambdaTriggerTemplate;
using user::v1::LambdaTriggerTemplateFilter;

// Every member is static, so the resource templates read this struct as a compile-time description
// of the resource and never build an instance of it.
struct LambdaTriggerTemplates {
  using Item = LambdaTriggerTemplate;
  static constexpr log::Target kLog{"vantor_rest_server::v1::lambda_trigger_templates"};
  static constexpr resource::DocumentKeys kKeys{"lambdaTriggerTemplate", "lambdaTriggerTemplates"};
  static constexpr auto kFind = &UserClient::find_lambda_trigger_template;
  static constexpr auto kFindMany = &UserClient::find_many_lambda_trigger_templates;
  // Returns null when the reply has no trigger template field. Otherwise it points into the reply
  // and dies with it.
  static const Item* item(const auto& reply) {
    return reply.has_lambda_trigger_template() ? &reply.lambda_trigger_template() : nullptr;
  }
  static const auto& items(const auto& reply) { return reply.lambda_trigger_templates(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  // Each query key fills one text field of the filter through its mutable accessor. These three
  // keys are the only ones this resource names.
  static constexpr resource::FilterKey<LambdaTriggerTemplateFilter> kFilter[] = {
      resource::text_key("filter[name]", &LambdaTriggerTemplateFilter::mutable_name),
      resource::text_key("filter[ownerAccount]",
                         &LambdaTriggerTemplateFilter::mutable_owner_account),
      resource::text_key("filter[ownerTeam]", &LambdaTriggerTemplateFilter::mutable_owner_team),
  };
};

}  // namespace

LambdaTriggerTemplateFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<LambdaTriggerTemplates>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<LambdaTriggerTemplates>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<LambdaTriggerTemplates>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::lambda_trigger_templates
