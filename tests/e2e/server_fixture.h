// A test that runs the real binary against the grpc++ fake user service, both on free ports.
#pragma once

#include "fakes/fake_user_service.h"
#include "http_client.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// Lines of a text (standard error), without their line feeds.
std::vector<std::string> lines(const std::string& text);

// The one request message of a recorded call, parsed (a test failure unless there is exactly one).
template <class Message>
Message request_of(const fakes::RecordedCall& call) {
  Message message;
  EXPECT_EQ(call.requests.size(), 1u) << call.call();
  if (!call.requests.empty()) {
    EXPECT_TRUE(message.ParseFromString(call.requests[0])) << call.call();
  }
  return message;
}

// The names of the calls ("FindTeam"), in order.
std::vector<std::string> names(const std::vector<fakes::RecordedCall>& calls);

// A reply of one message, status OK.
fakes::ScriptedReply message_reply(const google::protobuf::Message& message);

class ServerFixture : public ::testing::Test {
 protected:
  // Starts the server against the fake and waits until it listens. The fake must already answer
  // Noop (the start-up probe).
  void start(std::vector<std::string> args = {}, Env env = {});

  // Runs the binary to its end.
  Exit run(std::vector<std::string> args, Env env);

  HttpClient client() { return HttpClient("127.0.0.1", port_); }

  Response get(std::string_view target, std::string_view extra_headers = {});

  // One request on a connection of its own; Content-Length is added unless the headers frame the
  // body themselves. Interim 1xx replies are skipped.
  Response send(std::string_view method, std::string_view target, std::string_view headers = {},
                std::string_view body = {});

  // The calls received since the last look (the first look skips the start-up probe).
  std::vector<fakes::RecordedCall> calls();

  // The messages of the trace records of a module under "vantor_rest_server::v1::", in order, once
  // at least `expected` of them have come (or after 5 s): records are written before the reply,
  // but read from the process by another thread.
  std::vector<std::string> traces(std::string_view module, std::size_t expected = 0);

  // Waits for a trace record; records are written before the reply, but read from the process
  // by another thread.
  void expect_trace(std::string_view module, std::string_view message);

  fakes::FakeUserService service_;
  // When set before start(), the server's limit of open descriptors, soft and hard alike (it
  // raises its soft limit to the hard one), set by prlimit(1) before it runs.
  std::optional<std::uint64_t> descriptor_limit_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::size_t seen_ = 0;  // calls() already returned, the start-up probe included
};

}  // namespace vantor::server::testing
