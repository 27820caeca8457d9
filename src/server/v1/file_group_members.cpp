/*
 * Serves file group members one at a time. A JSON record describes the submitted member,
 * to_file_group_member turns it into the user service's FileGroupMember, and the FileGroupMembers
 * traits give the generic resource handlers their UserClient calls and document key. Only
 * get_single, post, put and delete_ are exported, each forwarding unchanged to the resource
 * template of the same name. The traits define no list call, items accessor or filter keys.
 */
#include "server/v1/file_group_members.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::file_group_members {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::FileGroupMember;

// Four optional strings, listed in SubmittedFileGroupMember's order; the wrapper nests them under
// "fileGroupMember".
constexpr auto kSubmittedFileGroupMember = json::record<SubmittedFileGroupMember>(
    "SubmittedFileGroupMember", json::member<&SubmittedFileGroupMember::id>("id"),
    json::member<&SubmittedFileGroupMember::file_group_id>("fileGroupId"),
    json::member<&SubmittedFileGroupMember::file_info_id>("fileInfoId"),
    json::member<&SubmittedFileGroupMember::relative_path>("relativePath"));

constexpr auto kSubmittedFileGroupMemberWrapper = json::record<SubmittedFileGroupMemberWrapper>(
    "SubmittedFileGroupMemberWrapper",
    json::record_member<&SubmittedFileGroupMemberWrapper::file_group_member,
                        kSubmittedFileGroupMember>("fileGroupMember"));

// Traits for resource's templates with single-item calls only (find, validate, create, update and
// delete), plus item and slot for the member in replies and requests. item gives null when a reply
// has no member.
struct FileGroupMembers {
  using Item = FileGroupMember;
  using Body = SubmittedFileGroupMemberWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::file_group_members"};
  static constexpr resource::DocumentKeys kKeys{.one = "fileGroupMember", .many = {}};  // no list
  static constexpr auto kFind = &UserClient::find_file_group_member;
  static constexpr auto kValidate = &UserClient::validate_file_group_member;
  static constexpr auto kCreate = &UserClient::create_file_group_member;
  static constexpr auto kUpdate = &UserClient::update_file_group_member;
  static constexpr auto kDelete = &UserClient::delete_file_group_member;
  static const Item* item(const auto& reply) {
    return reply.has_file_group_member() ? &reply.file_group_member() : nullptr;
  }
  static Item* slot(auto& request) { return request.mutable_file_group_member(); }
  // Unwraps the body and delegates to to_file_group_member, which both create and update use.
  static Item convert(Body&& body) {
    return to_file_group_member(std::move(body.file_group_member));
  }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedFileGroupMemberWrapper& document) {
  return json::read_record(reader, kSubmittedFileGroupMemberWrapper, document);
}

// The record is taken by value so each given string is moved into the message. An absent id, group
// id, file id or path leaves its field unset, so {"fileGroupId":"g"} yields a member with only
// file_group_id set.
FileGroupMember to_file_group_member(SubmittedFileGroupMember record) {
  FileGroupMember member;
  if (record.id) member.set_id(std::move(*record.id));
  if (record.file_group_id) member.set_file_group_id(std::move(*record.file_group_id));
  if (record.file_info_id) member.set_file_info_id(std::move(*record.file_info_id));
  // The file's place in its group is part of the membership: a client that submits it expects
  // it kept, so it travels like the ids (the message has the field for it).
  if (record.relative_path) member.set_relative_path(std::move(*record.relative_path));
  return member;
}

// Reads one member by its path id; this resource exports no list handler.
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<FileGroupMembers>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFileGroupMemberWrapper> body,
                                           http::Request& request) {
  return resource::post<FileGroupMembers>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFileGroupMemberWrapper> body,
                                          http::Request& request) {
  return resource::put<FileGroupMembers>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<FileGroupMembers>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::file_group_members
