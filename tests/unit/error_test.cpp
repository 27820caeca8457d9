/*
 * Checks how errors become HTTP replies. TonicError maps a gRPC status code to an HTTP status and
 * answers with its message as a bare body, with no content type. send_errors turns a list of
 * JSON:API error objects into one JSON reply whose status is taken from the first error.
 * error_document_status decides which status texts send_errors will accept. error_list builds the
 * input lists, and two_errors builds the matching expected bodies.
 */
#include "server/v1/error.h"
#include "server/v1/jsonapi_error.h"

#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

namespace vantor::server::v1 {
namespace {

// The array index is the gRPC code value. 0 OK gives 200, 3 InvalidArgument gives 400, 5 NotFound
// gives 404 and 16 Unauthenticated gives 401. Codes without a mapping of their own, such as 6
// AlreadyExists, give 500.
TEST(TonicError, GrpcCodesMapToHttpStatuses) {
  const unsigned expected[] = {200, 500, 500, 400, 408, 404, 500, 403, 500,
                               412, 500, 416, 500, 500, 503, 500, 401};
  for (std::size_t code = 0; code < std::size(expected); ++code) {
    EXPECT_EQ(http_status_for(static_cast<grpc::StatusCode>(code)), expected[code]) << code;
  }
  // 17 and 255 lie past the defined codes. The cast still creates such values, and they fall to
  // 500.
  EXPECT_EQ(http_status_for(static_cast<grpc::StatusCode>(17)), 500u);
  EXPECT_EQ(http_status_for(static_cast<grpc::StatusCode>(255)), 500u);
}

// The message becomes the body exactly as given, newline and tab included. An empty message gives
// an empty body. No content type and no headers are set.
TEST(TonicError, ReplyIsTheBareMessageWithoutContentType) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    unsigned status;
  };
  const Case cases[] = {
      {grpc::StatusCode::kAlreadyExists, "team exists", 500},
      {grpc::StatusCode::kUnauthenticated, "bad token", 401},
      {grpc::StatusCode::kUnavailable, "connection refused\n\tdetail", 503},
      {grpc::StatusCode::kNotFound, "", 404},
  };
  for (const auto& c : cases) {
    auto reply = TonicError(c.code, c.message).error_response();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message);
    EXPECT_EQ(reply.content_type, "");
    EXPECT_TRUE(reply.headers.empty());
  }
}

// debug() names the code by name and number, and quotes the message with its inner quotes escaped.
TEST(TonicError, DebugTextNamesTheStatus) {
  EXPECT_EQ(TonicError(grpc::StatusCode::kNotFound, "no \"x\"").debug(),
            "TonicError { status: NotFound (5), message: \"no \\\"x\\\"\" }");
}

// Only exactly three ASCII digits count: no sign, space or trailing newline is allowed. "099" is
// refused although it has three digits, while 600 and 999 pass, so the check is on the digit form
// and range rather than on registered codes.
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

// Builds a list with ids e1, e2 and so on in order, title Invalid, and the given status texts. The
// counter is pre-incremented from zero, so the first id is e1.
v1::ErrorList error_list(std::initializer_list<std::string_view> statuses) {
  v1::ErrorList list;
  int n = 0;
  for (auto status : statuses) {
    auto* error = list.Add();
    error->set_id(std::string("e").append(std::to_string(++n)));
    error->set_title("Invalid");
    error->set_status(std::string(status));
  }
  return list;
}

// The expected body for two errors, with %s in place of each status. The unset detail and code
// appear as empty texts, and meta appears as an empty object.
constexpr std::string_view kTwoErrors =
    R"({"errors":[{"id":"e1","title":"Invalid","detail":"","status":"%s","code":"","meta":{}},)"
    R"({"id":"e2","title":"Invalid","detail":"","status":"%s","code":"","meta":{}}]})";

// Texts here are built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a replace or on
// a literal put in front of a string.
std::string two_errors(std::string_view first, std::string_view second) {
  // The second search starts two characters past the first match, so it cannot find the same %s
  // again.
  const std::size_t at = kTwoErrors.find("%s");
  const std::size_t next = kTwoErrors.find("%s", at + 2);
  std::string text(kTwoErrors.substr(0, at));
  // The text between the placeholders starts at at + 2 and is next - at - 2 characters long, which
  // skips both %s.
  text.append(first).append(kTwoErrors.substr(at + 2, next - at - 2)).append(second);
  return text.append(kTwoErrors.substr(next + 2));
}

// The reply status is the first error's status even though the second is 500. 200 and 600 are used
// as given.
TEST(SendErrors, TheFirstStatusAndTheWholeListInOrder) {
  const std::pair<std::string_view, unsigned> cases[] = {{"422", 422}, {"409", 409}, {"200", 200},
                                                         {"600", 600}};
  for (auto [status, expected] : cases) {
    auto result = v1::send_errors(error_list({status, "500"}));
    ASSERT_TRUE(result.has_value()) << status;
    EXPECT_EQ(result->status, expected);
    EXPECT_EQ(result->content_type, "application/json");
    EXPECT_EQ(result->body, two_errors(status, "500"));
  }
}

// A first status that error_document_status refuses makes send_errors fail with a plain 400 reply,
// and the valid second status does not change this.
TEST(SendErrors, AnUnusableFirstStatusIs400InvalidStatusCode) {
  for (std::string_view status : {"abc", "99", "1000", "099", " 422", "", "204", "304", "101"}) {
    auto result = v1::send_errors(error_list({status, "422"}));
    ASSERT_FALSE(result.has_value()) << status;
    auto reply = result.error().error_response();
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, "invalid status code");
    EXPECT_EQ(reply.content_type, "");
  }
  // An empty list has no first status, so it fails the same way.
  auto empty = v1::send_errors(v1::ErrorList{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_response().status, 400u);
}

}  // namespace
}  // namespace vantor::server::v1
