#include "server_fixture.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <thread>

namespace vantor::server::testing {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> names(const std::vector<fakes::RecordedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.call());
  return out;
}

fakes::ScriptedReply message_reply(const google::protobuf::Message& message) {
  return fakes::ScriptedReply{.messages = {message.SerializeAsString()}};
}

void ServerFixture::start(std::vector<std::string> args, Env env) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    Env full = {{"USER_URL", service_.url()}, {"PORT", std::to_string(port_)}};
    for (auto& [k, v] : env) full[k] = v;
    if (descriptor_limit_) {
      std::vector<std::string> limited = {"--nofile=" + std::to_string(*descriptor_limit_), VANTOR_SERVER_BINARY};
      limited.insert(limited.end(), args.begin(), args.end());
      server_ = std::make_unique<ServerProcess>("/usr/bin/prlimit", std::move(limited), full);
    } else {
      server_ = std::make_unique<ServerProcess>(args, full);
    }
    if (server_->wait_for_stderr(" for http\n")) {
      seen_ = service_.calls().size();
      return;
    }
    // Someone took the port between our look and the server's bind: try another.
    if (server_->err().find("Error: Os") == std::string::npos) break;
  }
  FAIL() << "the server did not start: " << server_->err();
}

Exit ServerFixture::run(std::vector<std::string> args, Env env) {
  server_ = std::make_unique<ServerProcess>(std::move(args), std::move(env));
  auto exit = server_->wait(20s);
  EXPECT_TRUE(exit.has_value());
  return exit.value_or(Exit{});
}

Response ServerFixture::get(std::string_view target, std::string_view extra_headers) {
  auto c = client();
  return c.exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
                    std::string(extra_headers) + "\r\n");
}

Response ServerFixture::send(std::string_view method, std::string_view target,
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

std::vector<fakes::RecordedCall> ServerFixture::calls() {
  auto all = service_.calls();
  std::vector<fakes::RecordedCall> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
  seen_ = all.size();
  return fresh;
}

std::vector<std::string> ServerFixture::traces(std::string_view module, std::size_t expected) {
  const std::string prefix = "[TRACE vantor_rest_server::v1::" + std::string(module) + "] ";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::vector<std::string> out;
    for (const auto& line : lines(server_->err())) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    if (out.size() >= expected || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(10ms);
  }
}

void ServerFixture::expect_trace(std::string_view module, std::string_view message) {
  EXPECT_TRUE(server_->wait_for_stderr("[TRACE vantor_rest_server::v1::" + std::string(module) +
                                       "] " + std::string(message) + "\n", 5s))
      << message << "\n" << server_->err();
}

}  // namespace vantor::server::testing
