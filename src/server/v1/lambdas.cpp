/*
 * Reads a submitted lambda from JSON, turns it into the user service's Lambda and serves the full
 * lambdas resource through the shared resource templates. read_json fills the wrapper through
 * nested descriptors. The traits' convert hands the inner record to to_lambda, which uses
 * to_run_at for "runAt" and resource::set_owner for the owner ids. The traits struct also names
 * the user client's find, validate, create, update and delete calls and four filter keys. Each
 * public handler forwards to the resource function of its name.
 */
#include "server/v1/lambdas.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::lambdas {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Lambda;
using user::v1::LambdaFilter;
using user::v1::LambdaRunAt;

// A presence member becomes true when its key is given with any value but null. For example,
// "allDevices": false still sets all_devices. The other two members are optional and stay absent
// when missing.
constexpr auto kSubmittedLambdaRunAt = json::record<SubmittedLambdaRunAt>(
    "SubmittedLambdaRunAt", json::presence_member<&SubmittedLambdaRunAt::all_devices>("allDevices"),
    json::presence_member<&SubmittedLambdaRunAt::devices_with_tag_ids>("devicesWithTagIds"),
    json::member<&SubmittedLambdaRunAt::device_id>("deviceId"),
    json::member<&SubmittedLambdaRunAt::tag_ids>("tagIds"));

// A missing key and null both leave a member absent. "runAt" is read through its own descriptor.
// The "owner" member is filled here but to_lambda never reads it.
constexpr auto kSubmittedLambda = json::record<SubmittedLambda>(
    "SubmittedLambda", json::member<&SubmittedLambda::id>("id"),
    json::member<&SubmittedLambda::name>("name"),
    json::member<&SubmittedLambda::trigger_id>("triggerId"),
    json::member<&SubmittedLambda::chained_lambda_id>("chainedLambdaId"),
    json::member<&SubmittedLambda::script>("script"),
    json::member<&SubmittedLambda::script_content_type>("scriptContentType"),
    json::member<&SubmittedLambda::description>("description"),
    json::member<&SubmittedLambda::owner_account_id>("ownerAccountId"),
    json::member<&SubmittedLambda::owner_team_id>("ownerTeamId"),
    json::record_member<&SubmittedLambda::run_at, kSubmittedLambdaRunAt>("runAt"),
    json::member<&SubmittedLambda::file_info_ids>("fileInfoIds"),
    json::member<&SubmittedLambda::owner>("owner"));

constexpr auto kSubmittedLambdaWrapper = json::record<SubmittedLambdaWrapper>(
    "SubmittedLambdaWrapper",
    json::record_member<&SubmittedLambdaWrapper::lambda, kSubmittedLambda>("lambda"));

struct Lambdas {
  using Item = Lambda;
  using Body = SubmittedLambdaWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::lambdas"};
  static constexpr resource::DocumentKeys kKeys{"lambda", "lambdas"};
  static constexpr auto kFind = &UserClient::find_lambda;
  static constexpr auto kFindMany = &UserClient::find_many_lambdas;
  // The request's extra_values stay empty, so they never reach the wire.
  static constexpr auto kValidate = &UserClient::validate_lambda;
  static constexpr auto kCreate = &UserClient::create_lambda;
  static constexpr auto kUpdate = &UserClient::update_lambda;
  static constexpr auto kDelete = &UserClient::delete_lambda;
  static const Item* item(const auto& reply) {
    return reply.has_lambda() ? &reply.lambda() : nullptr;
  }
  static Item* slot(auto& request) { return request.mutable_lambda(); }
  static const auto& items(const auto& reply) { return reply.lambdas(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  static constexpr resource::FilterKey<LambdaFilter> kFilter[] = {
      resource::text_key("filter[name]", &LambdaFilter::mutable_name),
      resource::text_key("filter[trigger]", &LambdaFilter::mutable_trigger),
      resource::text_key("filter[ownerTeam]", &LambdaFilter::mutable_owner_team),
      resource::text_key("filter[ownerAccount]", &LambdaFilter::mutable_owner_account),
  };
  static Item convert(Body&& body) { return to_lambda(std::move(body.lambda)); }
};

// One place to run, the first of these that was given: all devices, one device, the devices
// with the tags; a "runAt" that gives none of them runs nowhere.
LambdaRunAt to_run_at(SubmittedLambdaRunAt record) {
  LambdaRunAt run_at;
  // The order of the checks decides. {"allDevices":false,"deviceId":"d1"} runs at all devices,
  // because all_devices is true for any non-null value, and the device id is dropped.
  if (record.all_devices) {
    // Calling the mutable accessor alone creates the empty field, and that marks this choice.
    run_at.mutable_all_devices();
  } else if (record.device_id) {
    run_at.mutable_device()->set_device_id(std::move(*record.device_id));
  } else if (record.tag_ids) {
    resource::move_texts(*record.tag_ids, *run_at.mutable_tagged_devices()->mutable_tag_ids());
  } else {
    run_at.mutable_nowhere();
  }
  return run_at;
}

}  // namespace

// Returns false when the document cannot be read into the wrapper. Callers must check it.
bool read_json(json::Reader& reader, SubmittedLambdaWrapper& document) {
  return json::read_record(reader, kSubmittedLambdaWrapper, document);
}

Lambda to_lambda(SubmittedLambda record) {
  Lambda lambda;
  if (record.id) lambda.set_id(std::move(*record.id));
  if (record.name) lambda.set_name(std::move(*record.name));
  if (record.description) lambda.set_description(std::move(*record.description));
  if (record.trigger_id) lambda.set_trigger_id(std::move(*record.trigger_id));
  if (record.script) lambda.set_script(std::move(*record.script));
  // An absent "runAt" leaves the lambda's run_at unset. A given but empty {} becomes nowhere
  // through to_run_at.
  if (record.run_at) *lambda.mutable_run_at() = to_run_at(std::move(*record.run_at));
  if (record.file_info_ids) {
    resource::move_texts(*record.file_info_ids, *lambda.mutable_file_info_ids());
  }
  // A lambda that does not say its language is written in Lua; None is kept when asked for.
  lambda.set_script_content_type(record.script_content_type.value_or(Lambda::Lua));
  if (record.chained_lambda_id) lambda.set_chained_lambda_id(std::move(*record.chained_lambda_id));
  // Example: {"ownerTeamId":"","ownerAccountId":"a1"} gives the team owner the empty text and
  // drops the account, because a given team id wins even when empty.
  resource::set_owner(lambda, record.owner_team_id, record.owner_account_id);
  return lambda;
}

LambdaFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Lambdas>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Lambdas>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Lambdas>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedLambdaWrapper> body,
                                           http::Request& request) {
  return resource::post<Lambdas>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedLambdaWrapper> body,
                                          http::Request& request) {
  return resource::put<Lambdas>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Lambdas>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::lambdas
