/*
 * Binds the file group routes to the shared resource templates. The FileGroups traits struct tells
 * those templates the item and body types, the log target, the document keys, the user client's
 * calls and how to reach the group inside a reply or request. Each public handler forwards to the
 * matching template with those traits. The two JSON record descriptions decode the request body
 * into SubmittedFileGroupWrapper, and to_file_group then turns the decoded record into the
 * FileGroup that is sent on.
 */
#include "server/v1/file_groups.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::file_groups {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::FileGroup;
using user::v1::FileGroupFilter;

// Maps each JSON key onto its optional member; "fileInfoIds" is decoded into the string vector,
// though to_file_group never reads it.
constexpr auto kSubmittedFileGroup = json::record<SubmittedFileGroup>(
    "SubmittedFileGroup", json::member<&SubmittedFileGroup::id>("id"),
    json::member<&SubmittedFileGroup::name>("name"),
    json::member<&SubmittedFileGroup::description>("description"),
    json::member<&SubmittedFileGroup::file_info_ids>("fileInfoIds"));

// The body's only key is "fileGroup", the same text as kKeys.one, so requests and replies use one
// name.
constexpr auto kSubmittedFileGroupWrapper = json::record<SubmittedFileGroupWrapper>(
    "SubmittedFileGroupWrapper",
    json::record_member<&SubmittedFileGroupWrapper::file_group, kSubmittedFileGroup>("fileGroup"));

// Traits read only by the resource templates; they hold no state, so every member is static.
struct FileGroups {
  using Item = FileGroup;
  using Body = SubmittedFileGroupWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::file_groups"};
  static constexpr resource::DocumentKeys kKeys{"fileGroup", "fileGroups"};
  static constexpr auto kFind = &UserClient::find_file_group;
  static constexpr auto kFindMany = &UserClient::find_many_file_groups;
  static constexpr auto kValidate = &UserClient::validate_file_group;
  static constexpr auto kCreate = &UserClient::create_file_group;
  static constexpr auto kUpdate = &UserClient::update_file_group;
  static constexpr auto kDelete = &UserClient::delete_file_group;
  // A null pointer marks a reply without a group; without has_file_group, file_group() would yield
  // the default empty message instead.
  static const Item* item(const auto& reply) {
    return reply.has_file_group() ? &reply.file_group() : nullptr;
  }
  // mutable_file_group creates the submessage when absent; the pointer belongs to the request and
  // lives only as long as it does.
  static Item* slot(auto& request) { return request.mutable_file_group(); }
  static const auto& items(const auto& reply) { return reply.file_groups(); }
  // Moves the decoded record out of the body, so the body must not be read again afterwards.
  static Item convert(Body&& body) { return to_file_group(std::move(body.file_group)); }
};

}  // namespace

// The result is read_record's success flag; nothing beyond the wrapper description is checked
// here.
bool read_json(json::Reader& reader, SubmittedFileGroupWrapper& document) {
  return json::read_record(reader, kSubmittedFileGroupWrapper, document);
}

// Each field is set only when the key was given. For example, {"name":"a"} yields id "" and name
// "a", and leaves the description unset rather than empty.
FileGroup to_file_group(SubmittedFileGroup record) {
  FileGroup group;
  if (record.id) group.set_id(std::move(*record.id));
  if (record.name) group.set_name(std::move(*record.name));
  if (record.description) group.set_description(std::move(*record.description));
  return group;
}

// The traits define no filter keys, so the template is given nothing to read from the query.
FileGroupFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<FileGroups>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<FileGroups>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<FileGroups>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFileGroupWrapper> body,
                                           http::Request& request) {
  return resource::post<FileGroups>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFileGroupWrapper> body,
                                          http::Request& request) {
  return resource::put<FileGroups>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<FileGroups>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::file_groups
