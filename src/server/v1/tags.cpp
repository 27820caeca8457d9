/*
 * Binds the tags endpoints to the shared resource templates through the Tags trait struct. The
 * body is read as a SubmittedTagWrapper of optional strings, and to_tag builds the Tag message
 * from it. The list filter is declared in the trait as one list key, "filter[ids]", that fills
 * TagFilter's ids, and kQuery chooses the kSkipQuestionMark query start. Unlike the roles
 * endpoints, put takes the id from the path.
 */
#include "server/v1/tags.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::tags {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Tag;
using user::v1::TagFilter;

// Maps JSON keys to the record's fields; note the camelCase "htmlColor" for html_color.
constexpr auto kSubmittedTag = json::record<SubmittedTag>(
    "SubmittedTag", json::member<&SubmittedTag::id>("id"),
    json::member<&SubmittedTag::name>("name"),
    json::member<&SubmittedTag::description>("description"),
    json::member<&SubmittedTag::html_color>("htmlColor"));

// record_member reads the "tag" value with kSubmittedTag, not with the message's own JSON reading.
constexpr auto kSubmittedTagWrapper = json::record<SubmittedTagWrapper>(
    "SubmittedTagWrapper", json::record_member<&SubmittedTagWrapper::tag, kSubmittedTag>("tag"));

struct Tags {
  using Item = Tag;
  using Body = SubmittedTagWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::tags"};
  static constexpr resource::DocumentKeys kKeys{"tag", "tags"};
  static constexpr auto kFind = &UserClient::find_tag;
  static constexpr auto kFindMany = &UserClient::find_many_tags;
  static constexpr auto kValidate = &UserClient::validate_tag;
  static constexpr auto kCreate = &UserClient::create_tag;
  static constexpr auto kUpdate = &UserClient::update_tag;
  static constexpr auto kDelete = &UserClient::delete_tag;
  // Returns null when the reply has no tag, so a missing tag can be told apart from an empty one.
  static const Item* item(const auto& reply) { return reply.has_tag() ? &reply.tag() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_tag(); }
  static const auto& items(const auto& reply) { return reply.tags(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  // Each entry pairs a query key with the TagFilter mutator for its list; there is only one key
  // here.
  static constexpr resource::FilterKey<TagFilter> kFilter[] = {
      resource::list_key("filter[ids]", &TagFilter::mutable_ids),
  };
  // Every create or update body passes through to_tag before it reaches the client call.
  static Item convert(Body&& body) { return to_tag(std::move(body.tag)); }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedTagWrapper& document) {
  return json::read_record(reader, kSubmittedTagWrapper, document);
}

// Each field is moved in only when present, and absent fields are left unset on the message. For
// example, {name:"a", description:""} gives set_name("a") and set_description(""), while id and
// html_color are never set.
Tag to_tag(SubmittedTag record) {
  Tag tag;
  if (record.id) tag.set_id(std::move(*record.id));
  if (record.name) tag.set_name(std::move(*record.name));
  if (record.description) tag.set_description(std::move(*record.description));
  if (record.html_color) tag.set_html_color(std::move(*record.html_color));
  return tag;
}

TagFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Tags>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Tags>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Tags>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedTagWrapper> body,
                                           http::Request& request) {
  return resource::post<Tags>(state, std::move(body), request);
}

// The id comes from the path "/{id}", unlike the roles put, which reads it from the body.
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedTagWrapper> body,
                                          http::Request& request) {
  return resource::put<Tags>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Tags>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::tags
