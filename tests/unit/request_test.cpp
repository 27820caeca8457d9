#include "server/http/request.h"

#include "raw_request.h"

#include <gtest/gtest.h>

namespace vantor::server::http {
namespace {

TEST(Request, TargetParts) {
  struct Case {
    std::string target;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/v1/teams", "/v1/teams", std::nullopt},
      {"/v1/teams?", "/v1/teams", ""},
      {"/v1/teams?filter[name]=a&b", "/v1/teams", "filter[name]=a&b"},
      {"/v1/teams??x=1", "/v1/teams", "?x=1"},
      {"/v1/te%61ms?a=%20", "/v1/te%61ms", "a=%20"},
      {"http://host:1/v1/teams?x", "/v1/teams", "x"},
      {"http://host?x", "", "x"},
      {"*", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::RawRequest raw("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.request().path(), c.path) << c.target;
    EXPECT_EQ(raw.request().query(), c.query) << c.target;
    EXPECT_EQ(raw.request().target(), c.target);
  }
}

TEST(Request, MethodsAndHeaders) {
  const std::pair<std::string, Method> methods[] = {
      {"GET", Method::kGet},       {"POST", Method::kPost},   {"PUT", Method::kPut},
      {"DELETE", Method::kDelete}, {"HEAD", Method::kOther}, {"PATCH", Method::kOther},
      {"OPTIONS", Method::kOther}, {"BREW", Method::kOther},
  };
  for (const auto& [name, method] : methods) {
    testing::RawRequest raw(name + " / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    EXPECT_EQ(raw.request().method(), method) << name;
    EXPECT_EQ(raw.request().method_name(), name);
    EXPECT_EQ(raw.request().header("X-a"), "1");
    EXPECT_EQ(raw.request().header("x-b"), std::nullopt);
  }
}

}  // namespace
}  // namespace vantor::server::http
