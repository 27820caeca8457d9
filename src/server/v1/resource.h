// The REST resource handlers, written once. A resource module describes itself in a small struct
// and gets its handlers from the templates here; what is truly its own (a team's creation looks
// up the caller first) it writes from the same steps.
//
//   struct Teams {
//     using Item = user::v1::Team;
//     using Body = SubmittedTeamWrapper;                 // the POST and PUT document (json_body.h)
//     static constexpr log::Target kLog{"vantor_rest_server::v1::teams"};
//     static constexpr DocumentKeys kKeys{"team", "teams"};
//     static constexpr auto kFind = &grpc::UserClient::find_team;
//     static constexpr auto kFindMany = &grpc::UserClient::find_many_teams;
//     static constexpr auto kValidate = &grpc::UserClient::validate_team;
//     static constexpr auto kCreate = &grpc::UserClient::create_team;
//     static constexpr auto kUpdate = &grpc::UserClient::update_team;
//     static constexpr auto kDelete = &grpc::UserClient::delete_team;
//     // The item in the calls' messages: read from a reply (nullptr when absent), written into a
//     // request, and the list of a FindMany reply.
//     static const Item* item(const auto& reply) { return reply.has_team() ? &reply.team() : nullptr; }
//     static Item* slot(auto& request) { return request.mutable_team(); }
//     static const auto& items(const auto& reply) { return reply.teams(); }
//     // The list filter: how the query is cut, and which key fills which field.
//     static constexpr QueryStart kQuery = QueryStart::kAsIs;
//     static constexpr FilterKey<user::v1::TeamFilter> kFilter[] = {
//         text_key("filter[id]", &user::v1::TeamFilter::mutable_id)};
//     static Item convert(Body&& body);               // the submitted document into the item
//   };
//
// A list that reads no query key leaves out kQuery and kFilter. An update whose trace record
// leaves out the path id says so with kPutTrace = PutTrace::kWithoutId. A resource whose body is
// its reply document (roles: {"role":{...}}) has a Body holding the message and a convert that
// moves it out; its update is put_in_body, PUT on the collection with the id in the body.
//
//   awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& s, http::Request& r) {
//     return resource::get_single<Teams>(std::move(id), s, r);
//   }
//
// A description names only what its handlers use. Every handler runs the same steps: the
// framework's extractors (path id, body), the trace record, authorize, the per-request client,
// the calls (Validate first, with a copy, before a Create or Update), the reply.
//
// Include this only in a resource's .cpp: it needs the message classes (user.pb.h).
#pragma once

#include "grpc/user_client.h"
#include "server/v1/error.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/extract/query.h"
#include "server/http/reply.h"
#include "server/http/request.h"
#include "log/log.h"
#include "server/v1/json_reply.h"
#include "server/v1/jsonapi_error.h"
#include "server/v1/routes.h"
#include "vantor/user/v1/user.json.h"

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/repeated_ptr_field.h>

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantor::server::v1::resource {

// ---- Description parts ----

struct DocumentKeys {
  std::string_view one;   // {"team":{...}}
  std::string_view many;  // {"teams":[...]}
};

// Where a list filter's query begins. The filters of most resources skip one "?" that directly
// follows the target's "?"; the identity resources' filters read the text as it is.
enum class QueryStart : bool { kAsIs, kSkipQuestionMark };

// How a PUT on "/{id}" names itself in its trace record: "put(<id>)", or "put()" for the
// resources whose update has always been traced without its id (lambda triggers).
enum class PutTrace : bool { kWithId, kWithoutId };

// One query key of a list filter and the filter field it fills: an optional text (set, also to
// the empty text, whenever the key is given) or a list (the value split at ",").
template <class Filter>
struct FilterKey {
  std::string_view key;
  std::string* (Filter::*text)() = nullptr;
  google::protobuf::RepeatedPtrField<std::string>* (Filter::*list)() = nullptr;
};

template <class Filter>
constexpr FilterKey<Filter> text_key(std::string_view key, std::string* (Filter::*field)()) {
  return {key, field, nullptr};
}

template <class Filter>
constexpr FilterKey<Filter> list_key(std::string_view key,
                                     google::protobuf::RepeatedPtrField<std::string>* (Filter::*field)()) {
  return {key, nullptr, field};
}

// Fills `filter` from the query of `target`: for each key, the first pair of that name.
template <class Filter>
void read_filter(std::string_view target, QueryStart start, std::span<const FilterKey<Filter>> keys,
                 Filter& filter) {
  if (keys.empty()) return;
  const auto pairs =
      http::extract::parse_query(http::extract::query_of(target, start == QueryStart::kSkipQuestionMark));
  for (const FilterKey<Filter>& key : keys) {
    const std::string* value = http::extract::first_value(pairs, key.key);
    if (value == nullptr) continue;
    if (key.text != nullptr) {
      *(filter.*key.text)() = *value;
    } else {
      auto& list = *(filter.*key.list)();
      for (std::string& element : http::extract::split_list(*value)) list.Add(std::move(element));
    }
  }
}

// ---- Conversions of submitted records ----

// Appends a submitted list of texts to a message's list, moving them, in order.
void move_texts(std::vector<std::string>& from,
                google::protobuf::RepeatedPtrField<std::string>& to);

// The owner of a submitted record: presence decides, not content, so a given team (also with an
// empty id) wins over a given account.
template <class Item>
void set_owner(Item& item, std::optional<std::string>& team_id,
               std::optional<std::string>& account_id) {
  if (team_id) {
    item.set_owner_team_id(std::move(*team_id));
  } else if (account_id) {
    item.set_owner_account_id(std::move(*account_id));
  }
}

// ---- Steps shared by every handler ----

// The trace record "name(id)", the id escaped for the log; built only when tracing is on.
void trace(const log::Target& target, std::string_view handler, std::string_view id);
// The trace record "name()".
void trace(const log::Target& target, std::string_view handler);

// The caller's credential (authorize) and the client that sends it with every call; the room of
// its replies' messages goes to the request's reply (http::Request::reply_room).
Result<grpc::UserClient> open_client(const AppState& state, const http::Request& request);

// A Find, Create or Update reply without its item: Internal (500).
TonicError missing_item(std::string_view key);

// The request and reply message types of a UserClient operation.
template <class Operation>
struct CallTypes;
template <class Req, class Resp>
struct CallTypes<boost::asio::awaitable<grpc::Result<Resp>> (grpc::UserClient::*)(const Req&)> {
  using Request = Req;
  using Response = Resp;
};
template <auto Operation>
using RequestOf = typename CallTypes<std::remove_cv_t<decltype(Operation)>>::Request;
template <auto Operation>
using ResponseOf = typename CallTypes<std::remove_cv_t<decltype(Operation)>>::Response;

template <class R>
using FilterOf = std::remove_pointer_t<decltype(std::declval<RequestOf<R::kFindMany>&>().mutable_filter())>;

// 200 {"<key>":<item>}, or serialize_error when the item cannot be written.
template <class Item>
http::Reply item_reply(std::string_view key, const Item& item) {
  return json_reply(200, [&](std::string& out) {
    return codec::json::write_document(out, key, item);
  });
}

// 200 {"<one>":<item>}, or missing_item.
template <class R, class Reply>
HandlerResult item_of(const Reply& reply) {
  const auto* item = R::item(reply);
  if (item == nullptr) return missing_item(R::kKeys.one);
  return item_reply(R::kKeys.one, *item);
}

// The same, or the call's error.
template <class R, class Reply>
HandlerResult item_document(grpc::Result<Reply>& reply) {
  if (!reply) return call_error(std::move(reply));
  return item_of<R>(*reply);
}

// 200 {"<many>":[...]} in the order of the reply's items.
template <class R, class Reply>
http::Reply list_reply(const Reply& reply) {
  return json_reply(200, [&](std::string& out) {
    return codec::json::write_document(out, R::kKeys.many, R::items(reply));
  });
}

// The same, or the call's error.
template <class R, class Reply>
HandlerResult list_document(grpc::Result<Reply>& reply) {
  if (!reply) return call_error(std::move(reply));
  return list_reply<R>(*reply);
}

// ---- Replies written while they are read ----
//
// A reply whose one field is the item (or the list of items) is written as its document
// {"<key>":...} while it is read, so that its items never become messages. A description's
// item() and items() are that field.

// The document, or the decoded reply when its encoding is one that only the message path reads
// (see write_reply_json); that reply is then written from its messages.
template <class Response>
struct ReplyDocument {
  std::string_view key;
  std::string json{};
  std::optional<Response> decoded{};
};

// Whether a reply can be written as it is read.
template <class Response>
concept WrittenAsRead = requires(std::string_view bytes, std::string& out) {
  { write_reply_json(std::type_identity<Response>{}, bytes, out) } -> std::same_as<bool>;
};

// The reading of a reply into a ReplyDocument, for UserClient::call. A later reply message (no
// `target`) is decoded and dropped, as every call's is.
template <WrittenAsRead Response>
std::optional<std::string> read_reply_document(std::string_view bytes, void* target) {
  if (target == nullptr) return grpc::decode_message<Response>(bytes, nullptr);
  auto& document = *static_cast<ReplyDocument<Response>*>(target);
  // Room for the whole document: member names make it somewhat longer than the encoding.
  document.json.reserve(bytes.size() + bytes.size() / 2 + document.key.size() + 16);
  document.json.push_back('{');
  codec::json::write_string(document.json, document.key);
  document.json.push_back(':');
  if (write_reply_json(std::type_identity<Response>{}, bytes, document.json)) {
    document.json.push_back('}');
    return std::nullopt;
  }
  document.json = std::string();
  return grpc::decode_message<Response>(bytes, &document.decoded.emplace());
}

// The call `Operation` with its reply read into `document`; both must outlive the awaitable.
template <auto Operation>
boost::asio::awaitable<grpc::Status> call_writing(grpc::UserClient& client,
                                                      const RequestOf<Operation>& request,
                                                      ReplyDocument<ResponseOf<Operation>>& document) {
  return client.call(grpc::kMethodOf<Operation>, &grpc::encode_message<RequestOf<Operation>>, &request,
                     &read_reply_document<ResponseOf<Operation>>, &document);
}

// The call's error, the written document, or `from_message(decoded reply)`.
template <class Response, class FromMessage>
HandlerResult written_reply(grpc::Status status, ReplyDocument<Response>& document,
                            FromMessage&& from_message) {
  if (!status.ok()) return TonicError(std::move(status));
  if (document.decoded) return std::forward<FromMessage>(from_message)(*document.decoded);
  return http::Reply::json(200, std::move(document.json));
}

// The item call `Operation` (Find, Create, Update) answered as 200 {"<one>":<item>}, or its error,
// or missing_item.
template <class R, auto Operation>
boost::asio::awaitable<HandlerResult> item_call(grpc::UserClient& client, const RequestOf<Operation>& request) {
  using Response = ResponseOf<Operation>;
  if constexpr (WrittenAsRead<Response>) {
    ReplyDocument<Response> document{R::kKeys.one};
    grpc::Status status = co_await call_writing<Operation>(client, request, document);
    co_return written_reply(std::move(status), document, [](const Response& reply) { return item_of<R>(reply); });
  } else {
    auto reply = co_await (client.*Operation)(request);
    co_return item_document<R>(reply);
  }
}

// The keys of a description's list filter, and where its query begins. A description without
// kFilter has a list that reads no query key (its filter message has no fields).
template <class R>
constexpr std::span<const FilterKey<FilterOf<R>>> filter_keys() {
  if constexpr (requires { R::kFilter; }) {
    return R::kFilter;
  } else {
    return {};
  }
}
template <class R>
constexpr QueryStart query_start() {
  if constexpr (requires { R::kQuery; }) {
    return R::kQuery;
  } else {
    return QueryStart::kAsIs;
  }
}

template <class R>
constexpr PutTrace put_trace() {
  if constexpr (requires { R::kPutTrace; }) {
    return R::kPutTrace;
  } else {
    return PutTrace::kWithId;
  }
}

// Fills a list request's filter from the query of `request`.
template <class R>
void read_filter(const http::Request& request, FilterOf<R>& filter) {
  read_filter<FilterOf<R>>(request.target(), query_start<R>(), filter_keys<R>(), filter);
}

// The list filter of a request.
template <class R>
FilterOf<R> parse_filter(const http::Request& request) {
  FilterOf<R> filter;
  read_filter<R>(request, filter);
  return filter;
}

// Validate with a copy of the item that `write` carries; errors answer through send_errors and
// nothing is written. Then the write call (Create or Update) with `write` itself.
template <class R, auto Write>
boost::asio::awaitable<HandlerResult> validate_and_write(grpc::UserClient& client,
                                                         RequestOf<Write>& write) {
  RequestOf<R::kValidate> validate;
  *R::slot(validate) = *R::slot(write);
  auto checked = co_await (client.*R::kValidate)(validate);
  if (!checked) co_return call_error(std::move(checked));
  if (!checked->errors().empty()) co_return send_errors(checked->errors());
  co_return co_await item_call<R, Write>(client, write);
}

// ---- The handlers ----

template <class R>
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  trace(R::kLog, "get_single", id.value);
  auto client = open_client(state, request);
  if (!client) co_return std::move(client).error();
  RequestOf<R::kFind> find;
  *find.mutable_id() = std::move(id.value);
  co_return co_await item_call<R, R::kFind>(*client, find);
}

template <class R>
boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  trace(R::kLog, "get_many");
  auto client = open_client(state, request);
  if (!client) co_return std::move(client).error();
  RequestOf<R::kFindMany> find;
  // Always present, also when no key sets a field.
  read_filter<R>(request, *find.mutable_filter());
  using Response = ResponseOf<R::kFindMany>;
  if constexpr (WrittenAsRead<Response>) {
    ReplyDocument<Response> document{R::kKeys.many};
    grpc::Status status = co_await call_writing<R::kFindMany>(*client, find, document);
    co_return written_reply(std::move(status), document,
                            [](const Response& reply) -> HandlerResult { return list_reply<R>(reply); });
  } else {
    auto reply = co_await ((*client).*R::kFindMany)(find);
    co_return list_document<R>(reply);
  }
}

// A write whose item comes from the body alone: trace "<name>()", then the converted body is
// validated and written with `Write`.
template <class R, auto Write>
boost::asio::awaitable<HandlerResult> write_body(std::string_view name, const AppState& state,
                                                 typename R::Body body, http::Request& request) {
  trace(R::kLog, name);
  auto client = open_client(state, request);
  if (!client) co_return std::move(client).error();
  RequestOf<Write> write;
  *R::slot(write) = R::convert(std::move(body));
  co_return co_await validate_and_write<R, Write>(*client, write);
}

template <class R>
boost::asio::awaitable<HandlerResult> post(const AppState& state, http::body::Json<typename R::Body> body,
                                           http::Request& request) {
  return write_body<R, R::kCreate>("post", state, std::move(body.value), request);
}

// PUT on the collection: the id travels in the body, and nothing replaces it.
template <class R>
boost::asio::awaitable<HandlerResult> put_in_body(const AppState& state,
                                                  http::body::Json<typename R::Body> body,
                                                  http::Request& request) {
  return write_body<R, R::kUpdate>("put", state, std::move(body.value), request);
}

// PUT on "/{id}": the path id replaces whatever id the body gave.
template <class R>
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<typename R::Body> body, http::Request& request) {
  if constexpr (put_trace<R>() == PutTrace::kWithId) {
    trace(R::kLog, "put", id.value);
  } else {
    trace(R::kLog, "put");
  }
  auto client = open_client(state, request);
  if (!client) co_return std::move(client).error();
  RequestOf<R::kUpdate> update;
  auto& item = *R::slot(update);
  item = R::convert(std::move(body.value));
  *item.mutable_id() = std::move(id.value);
  co_return co_await validate_and_write<R, R::kUpdate>(*client, update);
}

template <class R>
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  trace(R::kLog, "delete", id.value);
  auto client = open_client(state, request);
  if (!client) co_return std::move(client).error();
  RequestOf<R::kDelete> remove;
  *remove.mutable_id() = std::move(id.value);
  auto reply = co_await ((*client).*R::kDelete)(remove);
  if (!reply) co_return call_error(std::move(reply));
  co_return http::Reply::empty(204);
}

}  // namespace vantor::server::v1::resource
