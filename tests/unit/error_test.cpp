#include "server/error.h"
#include "server/v1/jsonapi_error.h"

#include <gtest/gtest.h>

namespace vantor::server {
namespace {

TEST(TonicError, GrpcCodesMapToHttpStatuses) {
  const unsigned expected[] = {200, 500, 500, 400, 408, 404, 500, 403, 500,
                               412, 500, 416, 500, 500, 503, 500, 401};
  for (std::uint32_t code = 0; code < std::size(expected); ++code) {
    EXPECT_EQ(http_status_for(static_cast<GrpcCode>(code)), expected[code]) << code;
  }
  EXPECT_EQ(http_status_for(static_cast<GrpcCode>(17)), 500u);
  EXPECT_EQ(http_status_for(static_cast<GrpcCode>(0xffffffff)), 500u);
}

TEST(TonicError, ReplyIsTheBareMessageWithoutContentType) {
  struct Case {
    GrpcCode code;
    std::string message;
    unsigned status;
  };
  const Case cases[] = {
      {GrpcCode::already_exists, "team exists", 500},
      {GrpcCode::unauthenticated, "bad token", 401},
      {GrpcCode::unavailable, "connection refused\n\tdetail", 503},
      {GrpcCode::not_found, "", 404},
  };
  for (const auto& c : cases) {
    auto reply = TonicError(c.code, c.message).error_response();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message);
    EXPECT_EQ(reply.content_type, "");
    EXPECT_TRUE(reply.headers.empty());
  }
}

TEST(TonicError, DebugTextNamesTheStatus) {
  EXPECT_EQ(TonicError(GrpcCode::not_found, "no \"x\"").debug(),
            "TonicError { status: Status { code: NotFound, message: \"no \\\"x\\\"\" } }");
}

TEST(ErrorDocumentStatus, ExactlyThreeDigitsThatMayCarryABody) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> status;
  };
  const Case cases[] = {
      {"422", 422u}, {"200", 200u}, {"409", 409u}, {"600", 600u}, {"999", 999u}, {"400", 400u},
      {"abc", {}},   {"99", {}},    {"1000", {}},  {"099", {}},   {" 422", {}},  {"422 ", {}},
      {"", {}},      {"4x2", {}},   {"+42", {}},   {"-42", {}},   {"42\n", {}},
      // No body may follow these in HTTP/1.1.
      {"100", {}},   {"101", {}},   {"199", {}},   {"204", {}},   {"304", {}},
      {"205", 205u}, {"303", 303u},
  };
  for (const auto& c : cases) EXPECT_EQ(v1::error_document_status(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace vantor::server
