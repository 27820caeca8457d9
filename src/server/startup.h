// The pieces of the start-up sequence that read and check configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server {

inline constexpr const char* kUserUrlVariable = "USER_URL";
inline constexpr const char* kPortVariable = "PORT";
inline constexpr std::string_view kDefaultUserUrl = "http://localhost:3005";
inline constexpr std::string_view kDefaultPort = "3006";

inline constexpr std::string_view kLogTarget = "vantor_rest_server";
inline constexpr std::string_view kFailedConnecting = "Failed connecting to user service";
inline constexpr std::string_view kConnected = "Connected to user service";
inline constexpr std::string_view kRuntimeFailed = "Failed building the Runtime";
inline constexpr int kListenBacklog = 128;

// The variable's value; `fallback` when it is absent or not valid UTF-8. A present but empty
// value is returned as it is.
std::string env_text(const char* name, std::string_view fallback);

// The listening port from its text: decimal digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The URL with the password of its user information replaced by "***", so that it can be logged.
std::string redact_password(std::string_view url);

}  // namespace vantor::server
