// The file groups resource, /v1/fileGroups: list, read, create, update and delete the user
// service's file groups. Membership is never written here: members are a resource of their own
// (file_group_members), and the member ids a group carries in replies come from the user service.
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
#include <vector>

namespace vantor::user::v1 {
class FileGroup;
class FileGroupFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::file_groups {

// The submitted file group of a create or an update; a member not given (or null) is absent. A
// group has no owner members: the owner keys are skipped like any unknown key. The member order
// is the element order of the record's array form.
struct SubmittedFileGroup {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  // Type-checked, then dropped: a FileGroup has no field for file ids.
  std::optional<std::vector<std::string>> file_info_ids{};
};

// The request document: {"fileGroup":{...}}, or its array forms.
struct SubmittedFileGroupWrapper {
  SubmittedFileGroup file_group;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedFileGroupWrapper& document);

// The FileGroup the record describes: id and name default to the empty text, the description
// keeps the difference between absent and empty; no members, no owner, no audit fields.
user::v1::FileGroup to_file_group(SubmittedFileGroup record);

// Always the empty filter: the list reads no query key.
user::v1::FileGroupFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFileGroupWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFileGroupWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::file_groups
