// A test that runs the real binary against the grpc++ fake user service, both on free ports.
#pragma once

#include "fakes/fake_user_service.h"
#include "http_client.h"
#include "server_process.h"

#include <gtest/gtest.h>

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

class ServerFixture : public ::testing::Test {
 protected:
  // Starts the server against the fake and waits until it listens. The fake must already answer
  // Noop (the start-up probe).
  void start(std::vector<std::string> args = {}, Env env = {});

  // Runs the binary to its end.
  Exit run(std::vector<std::string> args, Env env);

  HttpClient client() { return HttpClient("127.0.0.1", port_); }

  Response get(std::string_view target, std::string_view extra_headers = {});

  fakes::FakeUserService service_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace vantor::server::testing
