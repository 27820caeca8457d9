// Unary calls whose messages are raw bytes, so that the call layer is tested apart from the codec.
#pragma once

#include "grpc/grpc_call.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantor::test {

// A payload that the raw decoder refuses, standing in for an undecodable reply message.
inline constexpr std::string_view kUndecodable = "\xff undecodable";
inline constexpr std::string_view kUndecodableText = "failed to decode Protobuf message: test payload";

inline void encode_raw(const void* message, std::string& out) { out += *static_cast<const std::string*>(message); }

inline std::optional<std::string> decode_raw(std::string_view bytes, void* message) {
  if (bytes == kUndecodable) return std::string(kUndecodableText);
  if (message != nullptr) *static_cast<std::string*>(message) = std::string(bytes);
  return std::nullopt;
}

inline constexpr grpc::RpcMethod kFindTeam{"vantor.user.v1.User", "FindTeam", "/vantor.user.v1.User/FindTeam"};
inline constexpr grpc::RpcMethod kNoop{"vantor.user.v1.User", "Noop", "/vantor.user.v1.User/Noop"};

// `keep`: where the reply message's room of the reply budget goes (none: back with the message).
inline boost::asio::awaitable<grpc::Result<std::string>> raw_call(
    grpc::Channel channel, std::string request, grpc::RpcMethod method = kFindTeam,
    grpc::Interceptor interceptor = {}, replies::ReplyRoom* keep = nullptr) {
  std::string reply;
  grpc::Status status = co_await grpc::unary_call(channel, &interceptor, method, &encode_raw, &request,
                                                          &decode_raw, &reply, keep);
  if (!status.ok()) co_return status;
  co_return reply;
}

}  // namespace vantor::test
