// The per-request client: every call carries the caller's credential as the "authorization"
// metadata entry, byte for byte.
#pragma once

#include "grpc/channel.h"
#include "grpc/user_client.h"

#include <string>
#include <string_view>

namespace vantor::server::v1 {

inline constexpr std::string_view kInvalidMetadataValue = "failed to parse metadata value";

// A client on `channel` (a fresh clone of AppState::channel) whose interceptor sets the one entry
// "authorization" = `authorization` on every call (replacing any entry of that name) and adds
// nothing else. A value holding a byte 0x00-0x08, 0x0A-0x1F or 0x7F fails each call before it is
// sent, with InvalidArgument "failed to parse metadata value"; a value that authorize() returned
// never does.
grpc::UserClient new_user_client(grpc::Channel channel, std::string authorization);

}  // namespace vantor::server::v1
