// The JSON body extractor's pure pieces: the media types it accepts and its size refusals.
#include "server/http/body/json_body.h"

#include <gtest/gtest.h>

namespace vantor::server::http::body {
namespace {

TEST(JsonMediaType, SubtypeJsonOrSuffixWithWellFormedParameters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json ;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json;;a=b", true},
      {"application/json; a=\"x\\\"y\"", true},
      {"", false},
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-json", false},
      {"text/plain", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; a=\"open", false},
      {"application/js\xC3\xB6n", false},
      {"application /json", false},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(http::body::is_json_media_type(text), json) << text;
}

TEST(JsonBodyTexts, SizeRefusals) {
  EXPECT_EQ(http::body::declared_length_too_large(2097153),
            "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(http::body::payload_exceeded_limit(), "JSON payload has exceeded limit (2097152 bytes).");
}

}  // namespace
}  // namespace vantor::server::http::body
