/*
 * Reads a submitted lambda trigger from JSON, turns it into the user service's LambdaTrigger and
 * serves the full resource through the shared resource templates. read_json fills the wrapper
 * through its descriptors. The traits' convert hands the inner record to to_lambda_trigger, and
 * slot gives the request field where a trigger goes for validate, create or update. Reads go
 * through kFind and kFindMany. Each public handler only forwards to the resource function of its
 * name, passing the traits struct.
 */
#include "server/v1/lambda_triggers.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::lambda_triggers {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::LambdaTrigger;
using user::v1::LambdaTriggerFilter;

// Keys are listed in the struct's member order, which is the element order of the array form. Keep
// the two in step when adding or moving a member.
constexpr auto kSubmittedLambdaTrigger = json::record<SubmittedLambdaTrigger>(
    "SubmittedLambdaTrigger", json::member<&SubmittedLambdaTrigger::id>("id"),
    json::member<&SubmittedLambdaTrigger::name>("name"),
    json::member<&SubmittedLambdaTrigger::description>("description"),
    json::member<&SubmittedLambdaTrigger::script>("script"),
    json::member<&SubmittedLambdaTrigger::script_content_type>("scriptContentType"));

// Nests the whole record under "lambdaTrigger" and reuses kSubmittedLambdaTrigger for its members.
constexpr auto kSubmittedLambdaTriggerWrapper = json::record<SubmittedLambdaTriggerWrapper>(
    "SubmittedLambdaTriggerWrapper",
    json::record_member<&SubmittedLambdaTriggerWrapper::lambda_trigger, kSubmittedLambdaTrigger>(
        "lambdaTrigger"));

struct LambdaTriggers {
  using Item = LambdaTrigger;
  using Body = SubmittedLambdaTriggerWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::lambda_triggers"};
  static constexpr resource::DocumentKeys kKeys{"lambdaTrigger", "lambdaTriggers"};
  static constexpr auto kFind = &UserClient::find_lambda_trigger;
  static constexpr auto kFindMany = &UserClient::find_many_lambda_triggers;
  static constexpr auto kValidate = &UserClient::validate_lambda_trigger;
  static constexpr auto kCreate = &UserClient::create_lambda_trigger;
  static constexpr auto kUpdate = &UserClient::update_lambda_trigger;
  static constexpr auto kDelete = &UserClient::delete_lambda_trigger;
  static const Item* item(const auto& reply) {
    return reply.has_lambda_trigger() ? &reply.lambda_trigger() : nullptr;
  }
  // Gives the mutable trigger field of a validate, create or update request message.
  static Item* slot(auto& request) { return request.mutable_lambda_trigger(); }
  static const auto& items(const auto& reply) { return reply.lambda_triggers(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  static constexpr resource::FilterKey<LambdaTriggerFilter> kFilter[] = {
      resource::text_key("filter[ownerTeam]", &LambdaTriggerFilter::mutable_owner_team),
      resource::text_key("filter[ownerAccount]", &LambdaTriggerFilter::mutable_owner_account),
  };
  static constexpr auto kPutTrace = resource::PutTrace::kWithoutId;
  // Moves the inner record out of the body, so its texts travel by move into the message rather
  // than being copied.
  static Item convert(Body&& body) { return to_lambda_trigger(std::move(body.lambda_trigger)); }
};

}  // namespace

// Returns false when the document cannot be read into the wrapper. The result must be used.
bool read_json(json::Reader& reader, SubmittedLambdaTriggerWrapper& document) {
  return json::read_record(reader, kSubmittedLambdaTriggerWrapper, document);
}

LambdaTrigger to_lambda_trigger(SubmittedLambdaTrigger record) {
  LambdaTrigger trigger;
  // Each set call takes its text by move. An absent member leaves the field unset, so id and name
  // read as the empty text.
  if (record.id) trigger.set_id(std::move(*record.id));
  if (record.name) trigger.set_name(std::move(*record.name));
  if (record.description) trigger.set_description(std::move(*record.description));
  if (record.script) trigger.set_script(std::move(*record.script));
  // Parse leaves the fallback in place for a text that names no type.
  LambdaTrigger::ScriptContentType type = LambdaTrigger::Lua;
  if (record.script_content_type) {
    LambdaTrigger::ScriptContentType_Parse(*record.script_content_type, &type);
  }
  // The type is set in every case, also when scriptContentType was absent or named nothing, so the
  // trigger always carries an explicit type.
  trigger.set_script_content_type(type);
  return trigger;
}

LambdaTriggerFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<LambdaTriggers>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<LambdaTriggers>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<LambdaTriggers>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedLambdaTriggerWrapper> body,
                                           http::Request& request) {
  return resource::post<LambdaTriggers>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedLambdaTriggerWrapper> body,
                                          http::Request& request) {
  return resource::put<LambdaTriggers>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<LambdaTriggers>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::lambda_triggers
