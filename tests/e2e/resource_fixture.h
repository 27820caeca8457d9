// Resource handlers through the real binary and the grpc++ fake user service: the server traced,
// and requests that carry the caller's credentials.
#pragma once

#include "server_fixture.h"

#include <string_view>

namespace vantor::server::testing {

inline constexpr std::string_view kAuthorization = "Bearer  a.b/c=~!";
inline constexpr std::string_view kJson = "Content-Type: application/json\r\n";

class ResourceFixture : public ServerFixture {
 protected:
  // Starts the server with tracing on; the fake answers the start-up probe, which calls() skips.
  void start_traced(Env env = {});

  // A request with kAuthorization and, by default, a JSON content type.
  Response authorized(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view headers = kJson);
};

}  // namespace vantor::server::testing
