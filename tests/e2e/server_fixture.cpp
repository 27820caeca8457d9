#include "server_fixture.h"

#include <chrono>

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

void ServerFixture::start(std::vector<std::string> args, Env env) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    Env full = {{"USER_URL", service_.url()}, {"PORT", std::to_string(port_)}};
    for (auto& [k, v] : env) full[k] = v;
    server_ = std::make_unique<ServerProcess>(args, full);
    if (server_->wait_for_stderr(" for http\n")) return;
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

}  // namespace vantor::server::testing
