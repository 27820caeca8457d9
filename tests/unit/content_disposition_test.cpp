// The Content-Disposition of a download: what each stored name becomes, and that a header parser
// reads back exactly the stored name, with no parameter a name could have added.
#include "server/http/content_disposition.h"
#include "server/http/body/media_type.h"
#include "server/http/head_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantor::server::http {
namespace {

struct DispositionCase {
  std::string filename;
  std::string value;
};

std::vector<DispositionCase> disposition_cases() {
  return {
      // Tokens stay bare.
      {"report.pdf", "attachment; filename=report.pdf"},
      {"100%_done!", "attachment; filename=100%_done!"},
      // Anything else is quoted, '"' and '\' escaped: an injected parameter stays part of the name.
      {"a\"b; filename*=UTF-8''x.exe", "attachment; filename=\"a\\\"b; filename*=UTF-8''x.exe\""},
      {"a b;c.txt", "attachment; filename=\"a b;c.txt\""},
      {"back\\slash", "attachment; filename=\"back\\\\slash\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"", "attachment; filename=\"\""},
      // Bytes above 0x7E also go percent-encoded into the extended parameter.
      {"caf\xC3\xA9.txt", "attachment; filename=\"caf\xC3\xA9.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"100% \"\xC3\xA9\"\\", "attachment; filename=\"100% \\\"\xC3\xA9\\\"\\\\\"; filename*=UTF-8''100%25%20%22%C3%A9%22%5C"},
      {"del\x7F\xFF", "attachment; filename=\"del\x7F\xFF\"; filename*=UTF-8''del%7F%FF"},
  };
}

TEST(ContentDisposition, WritesEachNameSoThatItCannotAddParameters) {
  for (const DispositionCase& c : disposition_cases()) {
    const std::string value = attachment_disposition(c.filename);
    EXPECT_EQ(value, c.value) << c.filename;
    // Names without control characters: the header parser reads back the name itself, and the
    // only parameters are the ones written here.
    if (!is_field_value(c.filename)) continue;
    const auto parsed = body::parse_parameterized(value, false);
    ASSERT_TRUE(parsed) << value;
    EXPECT_EQ(parsed->type, "attachment");
    ASSERT_FALSE(parsed->parameters.empty()) << value;
    EXPECT_EQ(parsed->parameters[0].name, "filename");
    EXPECT_EQ(parsed->parameters[0].value, c.filename);
    const bool extended = std::any_of(c.filename.begin(), c.filename.end(),
                                      [](char b) { return static_cast<unsigned char>(b) > 0x7E; });
    ASSERT_EQ(parsed->parameters.size(), extended ? 2u : 1u) << value;
    if (extended) {
      EXPECT_EQ(parsed->parameters[1].name, "filename*");
    }
  }
}

}  // namespace
}  // namespace vantor::server::http
