// The file group members resource, /v1/fileGroupMembers: read, create, update and delete the
// user service's file group members, each placing one stored file in one group. There is no list
// route.
#pragma once

#include "codec/json_reader.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/error.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantor::user::v1 {
class FileGroupMember;
}  // namespace vantor::user::v1

namespace vantor::server::v1::file_group_members {

// The submitted member of a create or an update; a key not given (or null) leaves its field
// absent. The field order is the element order of the record's array form.
struct SubmittedFileGroupMember {
  std::optional<std::string> id{};
  std::optional<std::string> file_group_id{};
  std::optional<std::string> file_info_id{};
  std::optional<std::string> relative_path{};
};

// The request document: {"fileGroupMember":{...}}, or its array forms.
struct SubmittedFileGroupMemberWrapper {
  SubmittedFileGroupMember file_group_member;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader,
                             SubmittedFileGroupMemberWrapper& document);

// The FileGroupMember the record describes: the ids default to the empty text, the relative
// path keeps the difference between absent and empty; no audit fields.
user::v1::FileGroupMember to_file_group_member(SubmittedFileGroupMember record);

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFileGroupMemberWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFileGroupMemberWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::file_group_members
