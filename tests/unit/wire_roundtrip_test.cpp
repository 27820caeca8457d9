// Round trips against libprotobuf, an independent implementation of the format: what we encode
// its parser must read back as the same message, what its serializer writes we must read, and
// without map entries (where our encoder leaves out empty keys and values and libprotobuf's
// writes both) the bytes must be the same.
#include <google/protobuf/util/message_differencer.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <set>

#include "wire_test_support.h"

namespace vantor::codec::wire {
namespace {

namespace v1 = vantor::user::v1;
namespace gp = google::protobuf;
using gp::util::MessageDifferencer;

// Fills every field of a message through reflection with values that exercise the presence
// rules: empty and non-empty, zero and extreme numbers, absent and empty messages, unnamed enum
// values, multi-byte UTF-8, lists with empty elements and, when asked, maps with empty keys and
// values.
class Filler {
 public:
  // The seed alone fixes every choice, so a failing seed rebuilds the same message.
  Filler(std::uint32_t seed, bool maps) : random_(seed), maps_(maps) {}

  // Non-oneof fields are filled first, then each real oneof gets one member or none. Proto3
  // optional fields sit in synthetic oneofs, and real_containing_oneof returns null for them, so
  // they are filled as ordinary fields.
  void fill(gp::Message& message, int depth) {
    const gp::Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
      const gp::FieldDescriptor& field = *type.field(i);
      if (field.real_containing_oneof() == nullptr) fill_field(message, field, depth);
    }
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor& oneof = *type.oneof_decl(i);
      // pick(count + 1) - 1 ranges over -1 … count - 1. For two members, pick(3) gives 0, 1 or 2,
      // that is none, the first or the second.
      const int member = pick(oneof.field_count() + 1) - 1;  // -1: none set
      // Forcing keeps a chosen member from being skipped, so its case shows on the wire even when
      // its value is empty.
      if (member >= 0) set_value(message, *oneof.field(member), depth, /*force=*/true);
    }
  }

 private:
  // Returns a value from 0 to n - 1 inclusive, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  template <typename T, std::size_t N>
  T any_of(const std::array<T, N>& values) {
    return values[static_cast<std::size_t>(pick(static_cast<int>(N)))];
  }

  // Every text is valid UTF-8. The 200-character one needs a two-byte length varint, because 200 ≥
  // 128.
  std::string text() {
    static const std::array<std::string, 7> texts = {"",
                                                     "a",
                                                     "h\xC3\xA9llo",
                                                     "\xE6\x97\xA5\xE6\x9C\xAC",
                                                     "\xF0\x9F\x98\x80",
                                                     "0",
                                                     std::string(200, 'x')};
    return any_of(texts);
  }

  // Non-UTF-8 content is used only for bytes fields. The 300-byte value needs a two-byte length
  // (AC 02).
  std::string bytes() {
    static const std::array<std::string, 3> values = {"", std::string("\0\xFF\x80", 3),
                                                      std::string(300, '\x01')};
    return any_of(values);
  }

  void fill_field(gp::Message& message, const gp::FieldDescriptor& field, int depth) {
    const gp::Reflection& reflection = *message.GetReflection();
    if (field.is_map()) {
      if (!maps_) return;
      // Keys are kept unique, and a repeat is skipped by the continue, so a map may get fewer
      // entries than n. Only the first key can be a bare text; later keys get the set's size
      // appended.
      std::set<std::string> keys;
      for (int n = pick(4); n > 0; --n) {
        std::string key = keys.empty() ? text() : text() + std::to_string(keys.size());
        if (!keys.insert(key).second) continue;
        gp::Message* entry = reflection.AddMessage(&message, &field);
        // The key is set with SetString, which assumes that every map these messages reach has
        // string keys.
        entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), key);
        // Without force, the value may stay empty, which produces entries with empty values.
        set_value(*entry, *entry->GetDescriptor()->map_value(), depth, /*force=*/false);
      }
    } else if (field.is_repeated()) {
      for (int n = pick(4); n > 0; --n) {
        if (field.type() == gp::FieldDescriptor::TYPE_MESSAGE) {
          gp::Message* element = reflection.AddMessage(&message, &field);
          // A message element stays empty unless depth remains and a coin flip says fill. Other
          // repeated fields are set with AddString, which assumes string or bytes elements.
          if (depth > 0 && pick(2) == 0) fill(*element, depth - 1);
        } else {
          reflection.AddString(&message, &field, text());
        }
      }
    } else {
      // Optional fields are often left unset; plain ones often stay empty.
      if (field.has_presence() && pick(3) == 0) return;
      set_value(message, field, depth, field.has_presence() || pick(2) == 0);
    }
  }

  // Sets one value; without `force` a scalar may stay at its empty value.
  void set_value(gp::Message& message, const gp::FieldDescriptor& field, int depth, bool force) {
    const gp::Reflection& r = *message.GetReflection();
    // Messages ignore this early return; their own absent case below makes that choice.
    if (!force && field.cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE && pick(3) == 0) return;
    switch (field.cpp_type()) {
      // 0, -1 and the extremes cover sign extension and the ten-byte negative varint.
      case gp::FieldDescriptor::CPPTYPE_INT32:
        r.SetInt32(
            &message, &field,
            any_of(std::array<std::int32_t, 5>{0, 1, -1, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()}));
        break;
      // 300 needs a two-byte varint, and -1 and the minimum need ten bytes.
      case gp::FieldDescriptor::CPPTYPE_INT64:
        r.SetInt64(
            &message, &field,
            any_of(std::array<std::int64_t, 5>{0, 300, -1, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()}));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r.SetUInt32(&message, &field,
                    any_of(std::array<std::uint32_t, 4>{
                        0, 1, 128, std::numeric_limits<std::uint32_t>::max()}));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r.SetUInt64(&message, &field,
                    any_of(std::array<std::uint64_t, 4>{
                        0, 1, 1ull << 35, std::numeric_limits<std::uint64_t>::max()}));
        break;
      // 5e-324 is the smallest subnormal double; infinity and a huge negative value complete the
      // edges.
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        r.SetDouble(&message, &field,
                    any_of(std::array<double, 5>{0.0, 1.5, -2.25e300, 5e-324,
                                                 std::numeric_limits<double>::infinity()}));
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        r.SetFloat(&message, &field,
                   any_of(std::array<float, 4>{0.0f, 0.2f, -3.4e38f,
                                               std::numeric_limits<float>::denorm_min()}));
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        r.SetBool(&message, &field, pick(2) == 0);
        break;
      // Values 7 and -1 may not be named in the enum, which checks that unnamed values pass
      // through unchanged.
      case gp::FieldDescriptor::CPPTYPE_ENUM:
        r.SetEnumValue(&message, &field, any_of(std::array<int, 5>{0, 1, 2, 7, -1}));
        break;
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r.SetString(&message, &field,
                    field.type() == gp::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: {
        // Absent (unless forced), present and empty, or filled while depth remains.
        const int choice = pick(3);
        if (choice == 0 && !force) return;
        gp::Message* nested = r.MutableMessage(&message, &field);
        if (choice == 2 && depth > 0) fill(*nested, depth - 1);
        break;
      }
    }
  }

  // Seeded once per Filler; each pick advances it.
  std::mt19937 random_;
  // Whether map fields get entries; when false, maps stay empty.
  bool maps_;
};

template <typename M>
class WireRoundTrip : public testing::Test {};

using Messages = testing::Types<
    // The resource messages.
    v1::Account, v1::Team, v1::Role, v1::Invite, v1::ApiKey, v1::LinkedAccount, v1::Device,
    v1::Facility, v1::Tag, v1::Lambda, v1::LambdaTrigger, v1::FileGroup, v1::FileGroupMember,
    v1::FileInfo, v1::LambdaTemplate, v1::LambdaTriggerTemplate,
    // What they carry, and messages of the calls.
    v1::LambdaRunAt, v1::LuaRocksModule, v1::ErrorObject, v1::AccessToken, v1::LoginRequest,
    v1::LoginResponse, v1::GetServerInfoResponse, v1::AfterAcceptInviteResponse,
    v1::StreamDeviceMetricsRequest, v1::StreamDeviceMetricsResponse,
    v1::StreamAccountMetricsResponse, v1::FindFileInfoRequest, v1::UploadFileRequest,
    v1::DownloadFileResponse, v1::DeviceFilter, v1::InviteFilter, v1::FindManyDevicesRequest,
    v1::FindManyDevicesResponse, v1::ValidateDeviceRequest, v1::ValidateLambdaRequest,
    v1::ValidateLambdaResponse, v1::FindLambdaResponse, v1::FindManyLambdaTemplatesResponse,
    // The well-known types.
    gp::Struct, gp::Value, gp::ListValue, gp::Any, gp::Timestamp, gp::Duration, gp::FieldMask>;
TYPED_TEST_SUITE(WireRoundTrip, Messages);

// 150 seeds per message type, and nesting up to four fill levels deep.
constexpr int kSamples = 150;
constexpr int kDepth = 4;

TYPED_TEST(WireRoundTrip, LibprotobufReadsWhatWeWrite) {
  for (int seed = 0; seed < kSamples; ++seed) {
    TypeParam original;
    Filler(static_cast<std::uint32_t>(seed), /*maps=*/true).fill(original, kDepth);
    const std::string ours = encoded(original);
    // The size this codec predicts must equal the length of its actual output.
    ASSERT_EQ(encoded_length(original), ours.size()) << original.ShortDebugString();

    TypeParam parsed;
    ASSERT_TRUE(parsed.ParseFromString(ours)) << original.ShortDebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, original))
        << "wrote " << original.ShortDebugString() << "\nread " << parsed.ShortDebugString();

    TypeParam back;
    // The same bytes must also come back through this codec's own decoder as an equal message.
    ASSERT_FALSE(decode(ours, back));
    EXPECT_TRUE(MessageDifferencer::Equals(back, original)) << original.ShortDebugString();
  }
}

TYPED_TEST(WireRoundTrip, WeReadWhatLibprotobufWrites) {
  for (int seed = 0; seed < kSamples; ++seed) {
    TypeParam original;
    // The offset gives this test seeds different from the first test's.
    Filler(static_cast<std::uint32_t>(seed) + 1000, /*maps=*/true).fill(original, kDepth);
    const std::string theirs = original.SerializeAsString();
    TypeParam back;
    const auto error = decode(theirs, back);
    // GoogleTest evaluates the streamed message only when the assertion fails, so error is
    // dereferenced only when it holds an error.
    ASSERT_FALSE(error) << error->text() << "\n" << original.ShortDebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(back, original))
        << "wrote " << original.ShortDebugString() << "\nread " << back.ShortDebugString();
  }
}

// With maps off, byte equality also requires this encoder to write fields in the same order and
// form as libprotobuf. Comparing hex gives a readable diff.
TYPED_TEST(WireRoundTrip, SameBytesAsLibprotobufWithoutMapEntries) {
  for (int seed = 0; seed < kSamples; ++seed) {
    TypeParam original;
    Filler(static_cast<std::uint32_t>(seed) + 2000, /*maps=*/false).fill(original, kDepth);
    EXPECT_EQ(to_hex(encoded(original)), to_hex(original.SerializeAsString()))
        << original.ShortDebugString();
  }
}

}  // namespace
}  // namespace vantor::codec::wire
