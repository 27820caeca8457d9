// Resource handlers through the real binary and the grpc++ fake user service: requests with and
// without credentials, the calls the fake received since the last look, and the trace records.
#pragma once

#include "server_fixture.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::testing {

inline constexpr std::string_view kAuthorization = "Bearer  a.b/c=~!";
inline constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// The one request message of a unary call, decoded.
template <class Message>
Message request_of(const fakes::RecordedCall& call) {
  Message message;
  EXPECT_EQ(call.requests.size(), 1u) << call.call();
  if (!call.requests.empty()) {
    EXPECT_TRUE(message.ParseFromString(call.requests[0])) << call.call();
  }
  return message;
}

// The call names, in order.
std::vector<std::string> names(const std::vector<fakes::RecordedCall>& calls);

// A reply of one message, status OK.
fakes::ScriptedReply message_reply(const google::protobuf::Message& message);

class ResourceFixture : public ServerFixture {
 protected:
  // Starts the server with tracing on; the fake answers the start-up probe, which calls() skips.
  void start_traced(Env env = {});

  // One request on a connection of its own; Content-Length is added unless the headers frame the
  // body themselves. Interim 1xx replies are skipped.
  Response send(std::string_view method, std::string_view target, std::string_view headers = {},
                std::string_view body = {});

  // A request with kAuthorization and, by default, a JSON content type.
  Response authorized(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view headers = kJson);

  // The calls received since the last look.
  std::vector<fakes::RecordedCall> calls();

  // Trace records of a resource module, in order.
  std::vector<std::string> traces(std::string_view module);

  // Waits for a trace record; records are written before the reply, but read from the process
  // by another thread.
  void expect_trace(std::string_view module, std::string_view message);

  std::size_t seen_ = 0;
};

}  // namespace vantor::server::testing
