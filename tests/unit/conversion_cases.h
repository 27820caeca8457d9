// Tables of conversions from a submitted record to the message sent to the user service.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::testing {

template <class Record>
struct ConversionCase {
  std::string_view name;
  Record record;
  std::string expected;  // the message in text format; presence shows in the encoded bytes
};

// Converts every record and compares the encodings, so that an empty optional text set and one
// left unset differ.
template <class Message, class Record, std::size_t N, class Convert>
void check_conversions(const ConversionCase<Record> (&cases)[N], Convert convert) {
  for (const auto& c : cases) {
    const Message converted = convert(c.record);
    Message expected;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected)) << c.name;
    EXPECT_EQ(converted.SerializeAsString(), expected.SerializeAsString())
        << c.name << ": " << converted.ShortDebugString();
  }
}

}  // namespace vantor::testing
