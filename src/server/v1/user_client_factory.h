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

// The client of a metrics stream, whose credential comes from a WebSocket message rather than a
// header: as new_user_client, but only a value that a REST request could have carried past
// authorize() goes out. Every byte must be TAB or 0x20..0x7E, and the value must not end in SP or
// TAB (an HTTP/1 parser drops white space at the end of a field value, and HTTP/2 forbids it).
// Any other value fails each call before it is sent, with InvalidArgument "failed to parse
// metadata value".
grpc::UserClient new_metrics_client(grpc::Channel channel, std::string authorization);

}  // namespace vantor::server::v1
