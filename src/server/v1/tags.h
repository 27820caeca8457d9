// The tags resource, /v1/tags: list, read, create, update and delete the user service's tags.
#pragma once

#include "codec/json_reader.h"
#include "server/v1/error.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantor::user::v1 {
class Tag;
class TagFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::tags {

// The submitted tag of a create or an update; a member not given (or null) is absent. A tag
// has no owner members: the owner keys are skipped like any unknown key.
struct SubmittedTag {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> html_color{};
};

// The request document: {"tag":{...}}, or its array forms.
struct SubmittedTagWrapper {
  SubmittedTag tag;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedTagWrapper& document);

// The Tag the record describes: id and name default to the empty text, description and colour
// keep the difference between absent and empty; no owner, no audit fields.
user::v1::Tag to_tag(SubmittedTag record);

// The filter of the list: "filter[ids]" split at ",". Never fails.
user::v1::TagFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedTagWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedTagWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::tags
