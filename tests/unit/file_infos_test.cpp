// The document that describes a stored file: "length" always, "createdAt" only when set, and a
// creation time that JSON cannot express answered as a serialize error.
#include "server/v1/file_infos.h"
#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantor::server::v1::file_infos {
namespace {

// id, length and filename are always written, even when unset. createdAt is added only when
// created_at is present, written with the +00:00 offset, and given milliseconds when nanos are
// nonzero.
TEST(JsonFileInfo, LengthAlwaysCreationTimeWhenSet) {
  struct Case {
    std::string_view name;
    std::string_view info;  // the FileInfo in text format
    unsigned status;
    std::string_view content_type;
    std::string_view body;
  };
  // 4294967295, the largest unsigned 32-bit value, comes out unchanged. A seconds value at the
  // signed 64-bit maximum, or negative nanos, cannot be formatted. In that case the reply is a 500
  // with a plain-text body carrying the serializer's message instead of a JSON document.
  const Case cases[] = {
      {"nothing set", "", 200, "application/json",
       R"({"fileInfo":{"id":"","length":0,"filename":""}})"},
      {"the largest length", R"(id: "f" length: 4294967295 filename: "a.bin")", 200,
       "application/json", R"({"fileInfo":{"id":"f","length":4294967295,"filename":"a.bin"}})"},
      {"a creation time at the epoch", R"(created_at { })", 200, "application/json",
       R"({"fileInfo":{"id":"","length":0,"filename":"","createdAt":"1970-01-01T00:00:00+00:00"}})"},
      {"a creation time with milliseconds",
       R"(length: 3 created_at { seconds: 1714557600 nanos: 500000000 })", 200, "application/json",
       R"({"fileInfo":{"id":"","length":3,"filename":"",)"
       R"("createdAt":"2024-05-01T10:00:00.500+00:00"}})"},
      {"a file name that needs escapes", R"(filename: "a\"b\\c\n\001.txt")", 200,
       "application/json", R"({"fileInfo":{"id":"","length":0,"filename":"a\"b\\c\n\u0001.txt"}})"},
      {"a creation time beyond what JSON can say", R"(created_at { seconds: 9223372036854775807 })",
       500, "text/plain; charset=utf-8", "Json serialize error: invalid or out-of-range datetime"},
      {"negative nanoseconds", R"(created_at { nanos: -1 })", 500, "text/plain; charset=utf-8",
       "Json serialize error: out of range integral type conversion attempted"},
  };
  // Each FileInfo is parsed from its text form first. A parse failure stops the test at that case,
  // naming it.
  for (const auto& c : cases) {
    user::v1::FileInfo info;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(c.info), &info)) << c.name;
    const http::Reply reply = json_file_info(info);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.content_type, c.content_type) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace vantor::server::v1::file_infos
