// The API keys resource's pure pieces: the submitted API key document.
#include "server/v1/api_keys.h"
#include "vantor/user/v1/user.pb.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::server::v1 {
namespace {

using vantor::testing::read_text;

// Each row pairs a text with read_text's result: "ok", or the error text with its line and column.
TEST(SubmittedApiKey, ReaderTexts) {
  using api_keys::SubmittedApiKeyWrapper;
  // The rows show that unknown fields and a null id are accepted. Any field given twice is refused
  // at its second occurrence. A JSON array is read by position: the wrapper as a one-element list
  // and the key as a two-element list.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"apiKey":{}})", "ok"},
      {R"({"apiKey":{"id":null,"description":"x","extra":1}})", "ok"},
      {R"([["a",null]])", "ok"},
      {"{}", "missing field `apiKey` at line 1 column 2"},
      {R"({"apiKey":null})", "invalid type: unit value, expected struct SubmittedApiKey at line 1 column 14"},
      {R"({"apiKey":{"id":"a","id":"b"}})", "duplicate field `id` at line 1 column 24"},
      {R"({"apiKey":{"description":null,"description":"d"}})",
       "duplicate field `description` at line 1 column 43"},
      {R"({"apiKey":{},"apiKey":{}})", "duplicate field `apiKey` at line 1 column 21"},
      {R"({"apiKey":{"id":5}})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"[]", "invalid length 0, expected struct SubmittedApiKeyWrapper with 1 element at line 1 column 2"},
      {R"([["a"]])", "invalid length 1, expected struct SubmittedApiKey with 2 elements at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct SubmittedApiKeyWrapper at line 1 column 1"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read_text<SubmittedApiKeyWrapper>(body), expected) << body;
  }
  // A key array of three elements must fail; its message is not compared.
  EXPECT_NE(read_text<SubmittedApiKeyWrapper>(R"([["a","b","c"]])"), "ok");
}

}  // namespace
}  // namespace vantor::server::v1
