// The API keys resource, /v1/apiKeys: list, read, create and delete the user service's API keys.
// There is no update.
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
class ApiKeyFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::api_keys {

// The submitted key of a creation; a member not given (or null) is empty.
struct SubmittedApiKey {
  std::optional<std::string> id{};
  std::optional<std::string> description{};
};

// The request document: {"apiKey":{...}}, or its array forms.
struct SubmittedApiKeyWrapper {
  SubmittedApiKey api_key;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedApiKeyWrapper& document);

// The filter of the list: "filter[createdBy]" only. Never fails.
user::v1::ApiKeyFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
// Creates the key the record names: its id (empty when not given) and its description, nothing
// else; the user service fills in the rest.
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedApiKeyWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::api_keys
