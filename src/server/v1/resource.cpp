/*
 * Holds the non-template steps shared by the resource handlers: moving submitted texts into
 * message lists, the two trace records, the per-request user client and the error for a reply that
 * lacks its item.
 */
#include "server/v1/resource.h"

#include "server/v1/authorize.h"
#include "server/v1/user_client_factory.h"

namespace vantor::server::v1::resource {

void move_texts(std::vector<std::string>& from,
                google::protobuf::RepeatedPtrField<std::string>& to) {
  // Reserves old plus new in one step; for example, 2 existing and 3 given reserve 5. Afterwards
  // the strings in `from` are left moved-from.
  to.Reserve(to.size() + static_cast<int>(from.size()));
  for (std::string& text : from) to.Add(std::move(text));
}

void trace(const log::Target& target, std::string_view handler, std::string_view id) {
  if (!target.enabled(log::Level::kTrace)) return;
  std::string message;
  // The 2 covers the parentheses; escaping can lengthen the id, so this is only a starting size.
  message.reserve(handler.size() + id.size() + 2);
  message += handler;
  message += '(';
  log::append_escaped(message, id);
  message += ')';
  log::write(log::Level::kTrace, target.name(), message);
}

void trace(const log::Target& target, std::string_view handler) {
  if (!target.enabled(log::Level::kTrace)) return;
  std::string message(handler);
  message += "()";
  log::write(log::Level::kTrace, target.name(), message);
}

Result<grpc::UserClient> open_client(const AppState& state, const http::Request& request) {
  auto authorization = authorize(request);
  // An authorization failure returns before the channel is cloned or any client is built.
  if (!authorization) return std::move(authorization).error();
  grpc::UserClient client = new_user_client(state.channel.clone(), std::move(*authorization));
  // The messages' room goes to the reply rendered from them, until its client has taken it.
  client.keep_reply_room(&request.reply_room());
  return client;
}

// With key "team", the message reads "The user service's reply holds no team", with status
// Internal.
TonicError missing_item(std::string_view key) {
  std::string message = "The user service's reply holds no ";
  message += key;
  return TonicError(grpc::StatusCode::kInternal, std::move(message));
}

}  // namespace vantor::server::v1::resource
