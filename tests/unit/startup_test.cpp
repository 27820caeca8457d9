#include "server/startup.h"
#include "codec/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantor::server {
namespace {

TEST(Startup, PortText) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"3006", 3006}, {"0", 0},      {"65535", 65535}, {"03006", 3006}, {"", std::nullopt},
      {"abc", {}},    {"70000", {}}, {"65536", {}},    {"-1", {}},      {"+80", {}},
      {" 80", {}},    {"80 ", {}},   {"8O", {}},       {"99999999999999999999", {}},
  };
  for (auto [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(Startup, PasswordsInTheUserUrlAreRedacted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost:3005", "http://localhost:3005"},
      {"https://user:secret@example.com:443/x", "https://user:***@example.com:443/x"},
      {"http://user:p%40ss:word@host", "http://user:***@host"},
      {"http://user@host", "http://user@host"},
      {"http://user:@host", "http://user:@host"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"http://host?q=a:b@c", "http://host?q=a:b@c"},
      {"not a url:secret@x", "not a url:secret@x"},
  };
  for (auto [url, logged] : cases) EXPECT_EQ(redact_password(url), logged) << url;
}

TEST(Startup, EnvironmentText) {
  ::setenv("VANTOR_TEST_VALUE", "", 1);
  EXPECT_EQ(env_text("VANTOR_TEST_VALUE", "fallback"), "");
  ::setenv("VANTOR_TEST_VALUE", "http://x", 1);
  EXPECT_EQ(env_text("VANTOR_TEST_VALUE", "fallback"), "http://x");
  ::setenv("VANTOR_TEST_VALUE", "bad\xff", 1);
  EXPECT_EQ(env_text("VANTOR_TEST_VALUE", "fallback"), "fallback");
  ::unsetenv("VANTOR_TEST_VALUE");
  EXPECT_EQ(env_text("VANTOR_TEST_VALUE", "fallback"), "fallback");
}

TEST(Utf8, WellFormedOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},           {"ascii", true},           {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},     {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false}, {"\xff", false},
      {"\xe2\x82", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(codec::is_utf8(text), valid);
}

}  // namespace
}  // namespace vantor::server
