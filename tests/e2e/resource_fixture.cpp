#include "resource_fixture.h"

#include "vantor/user/v1/user.pb.h"

#include <chrono>

namespace vantor::server::testing {

using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<fakes::RecordedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.call());
  return out;
}

fakes::ScriptedReply message_reply(const google::protobuf::Message& message) {
  return fakes::ScriptedReply{.messages = {message.SerializeAsString()}};
}

void ResourceFixture::start_traced(Env env) {
  service_.reply("Noop", user::v1::NoopResponse());
  start({"-s", "-t"}, std::move(env));
  seen_ = service_.calls().size();
}

Response ResourceFixture::send(std::string_view method, std::string_view target,
                               std::string_view headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  raw += headers;
  if (headers.find("Content-Length") == std::string_view::npos &&
      headers.find("Transfer-Encoding") == std::string_view::npos) {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  auto c = client();
  c.send(raw);
  for (;;) {
    Response response = c.read();
    if (response.result_int() >= 200) return response;
  }
}

Response ResourceFixture::authorized(std::string_view method, std::string_view target,
                                     std::string_view body, std::string_view headers) {
  return send(method, target,
              std::string(headers) + "Authorization: " + std::string(kAuthorization) + "\r\n", body);
}

std::vector<fakes::RecordedCall> ResourceFixture::calls() {
  auto all = service_.calls();
  std::vector<fakes::RecordedCall> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
  seen_ = all.size();
  return fresh;
}

std::vector<std::string> ResourceFixture::traces(std::string_view module) {
  const std::string prefix = "[TRACE vantor_rest_server::v1::" + std::string(module) + "] ";
  std::vector<std::string> out;
  for (const auto& line : lines(server_->err())) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

void ResourceFixture::expect_trace(std::string_view module, std::string_view message) {
  EXPECT_TRUE(server_->wait_for_stderr("[TRACE vantor_rest_server::v1::" + std::string(module) +
                                       "] " + std::string(message) + "\n", 5s))
      << message << "\n" << server_->err();
}

}  // namespace vantor::server::testing
