/*
 * Runs authorize over requests that RawRequest parses from a fixed request line plus each case's
 * header lines. Each case checks either the value returned or the refusal. A refusal is checked by
 * its gRPC code, its message, and the HTTP error response built from it.
 */
#include "server/v1/authorize.h"

#include "raw_request.h"

#include <gtest/gtest.h>

namespace vantor::server::v1 {
namespace {

struct Case {
  std::string name;
  std::string headers;  // raw header lines, each ending in CRLF
  std::optional<std::string> value;  // nullopt: refused
  // Code and message apply only to refused cases; the defaults fit the accepted ones.
  grpc::StatusCode code = grpc::StatusCode::kOk;
  std::string_view message = {};
};

TEST(Authorize, Table) {
  // The rows show the header name matched in any case and the value returned whole, scheme and
  // inner whitespace included. Only the first of repeated headers counts, and bytes of 0x80 and
  // above are refused with kInternal.
  const Case cases[] = {
      {"bearer token kept whole", "Authorization: Bearer abc.def\r\n", "Bearer abc.def"},
      {"other scheme", "authorization: Basic dXNlcg==\r\n", "Basic dXNlcg=="},
      {"bare token", "authorization: tok\r\n", "tok"},
      {"empty value", "authorization:\r\n", ""},
      {"capital letters in the name", "AUTHORIZATION: Bearer x\r\n", "Bearer x"},
      {"inner tab and spaces kept", "authorization: a\tb  c\r\n", "a\tb  c"},
      {"first of two", "authorization: first\r\nAuthorization: second\r\n", "first"},
      {"missing", "x-other: 1\r\n", std::nullopt, grpc::StatusCode::kUnauthenticated,
       kAuthorizationRequired},
      {"byte 0x80 and above", "authorization: Bearer caf\xc3\xa9\r\n", std::nullopt,
       grpc::StatusCode::kInternal, kHeaderNotText},
      // Control bytes and DEL never get this far: the head parser refuses them (400).
  };
  for (const auto& c : cases) {
    // The final CRLF ends the head, and no body follows.
    testing::RawRequest raw("GET /v1/teams HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    auto result = authorize(raw.request());
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.value) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().code(), c.code) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
      auto reply = result.error().error_response();
      // kUnauthenticated maps to 401 and kInternal, the only other code here, to 500; the reply
      // carries the message as its body with no content type.
      EXPECT_EQ(reply.status, c.code == grpc::StatusCode::kUnauthenticated ? 401u : 500u) << c.name;
      EXPECT_EQ(reply.body, c.message) << c.name;
      EXPECT_EQ(reply.content_type, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace vantor::server::v1
