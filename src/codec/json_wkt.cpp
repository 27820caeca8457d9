// JSON forms of the well-known types that messages carry: Struct, Value, ListValue, Any and
// the Timestamp reader.
#include "codec/json_record.h"
#include "codec/json_time.h"
#include "codec/json_writer.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cmath>

namespace vantor::codec::json {

namespace gp = google::protobuf;

// NaN and infinities have no JSON number, so they fail and write nothing; a null value and an
// unset kind both give null.
WriteResult write_json(const gp::Value& value, std::string& out) {
  switch (value.kind_case()) {
    case gp::Value::kNumberValue: {
      const double number = value.number_value();
      if (std::isnan(number)) return WriteError{std::string(kNanNumberValue)};
      if (std::isinf(number)) return WriteError{std::string(kInfiniteNumberValue)};
      write_double(out, number);
      return std::nullopt;
    }
    case gp::Value::kStringValue:
      write_string(out, value.string_value());
      return std::nullopt;
    case gp::Value::kBoolValue:
      write_bool(out, value.bool_value());
      return std::nullopt;
    case gp::Value::kStructValue:
      return write_json(value.struct_value(), out);
    case gp::Value::kListValue:
      return write_json(value.list_value(), out);
    case gp::Value::kNullValue:
    case gp::Value::KIND_NOT_SET:
      break;
  }
  out += "null";
  return std::nullopt;
}

WriteResult write_json(const gp::Struct& value, std::string& out) {
  // If a member fails, out is cut back to mark, so no half-written object is left behind. Members
  // appear in the map's iteration order.
  const std::size_t mark = out.size();
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : value.fields()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, key);
    out.push_back(':');
    if (auto error = write_json(member, out)) {
      out.resize(mark);
      return error;
    }
  }
  out.push_back('}');
  return std::nullopt;
}

WriteResult write_json(const gp::ListValue& value, std::string& out) {
  return write_json_array(value.values(), out);
}

// Leaves out empty fields and writes the comma only when both fields appear, so an empty Any gives
// {}. The value bytes are written as base64.
void write_any(std::string& out, const gp::Any& value) {
  out.push_back('{');
  if (!value.type_url().empty()) {
    out += "\"typeUrl\":";
    write_string(out, value.type_url());
  }
  if (!value.value().empty()) {
    if (!value.type_url().empty()) out.push_back(',');
    out += "\"value\":\"";
    append_base64(out, value.value());
    out.push_back('"');
  }
  out.push_back('}');
}

WriteResult write_json(const gp::Any& value, std::string& out) {
  write_any(out, value);
  return std::nullopt;
}

namespace {

// Integers that a double holds exactly.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;

// What a Struct's nodes hold, as the reader charges them (Reader::charge): each object on the
// heap rounded up to the allocator's 16 bytes; a list element adds its pointer to a table that
// doubles (two pointers), an object's member its map node (a next pointer) and its share of a
// bucket table kept under three quarters full (three pointers).
constexpr std::size_t heap_block(std::size_t size) { return (size + 15) / 16 * 16; }
constexpr std::size_t kListElementCost = heap_block(sizeof(gp::Value)) + 2 * sizeof(void*);
constexpr std::size_t kMemberCost =
    heap_block(sizeof(std::string) + sizeof(gp::Value) + sizeof(void*)) + 3 * sizeof(void*);

// Declared ahead because read_value and this function call each other for nested values.
bool read_struct_members(Reader& reader, gp::Struct& value);

bool read_value(Reader& reader, gp::Value& value) {
  const auto kind = reader.peek();
  if (!kind) return false;
  switch (*kind) {
    case ValueKind::kNull:
      value.set_null_value(gp::NULL_VALUE);
      return reader.read_null();
    case ValueKind::kBool: {
      bool flag = false;
      if (!reader.read_bool(flag)) return false;
      value.set_bool_value(flag);
      return true;
    }
    case ValueKind::kNumber: {
      Number number;
      if (!reader.read_number(number)) return false;
      // Keeps a number only if a double holds it exactly: unsigned integers up to
      // 9007199254740991, signed ones down to its negative, and other kinds only when not written
      // as an integer. So 9007199254740993 fails.
      const bool exact = number.kind == Number::Kind::kUnsigned
                             ? number.unsigned_value <= kMaxExactInteger
                         : number.kind == Number::Kind::kSigned
                             ? number.signed_value >= -static_cast<std::int64_t>(kMaxExactInteger)
                             : !number.integer_syntax;
      if (!exact) return reader.fail(kOutOfRangeIntegralConversion);
      value.set_number_value(number.as_double());
      return true;
    }
    case ValueKind::kString:
      // Each node's heap cost is charged before the node is read, so the reader's charge limit can
      // stop a large or deeply nested input before it is built.
      return reader.charge(heap_block(sizeof(std::string))) &&
             reader.read_string(*value.mutable_string_value());
    case ValueKind::kArray: {
      if (!reader.charge(heap_block(sizeof(gp::ListValue)))) return false;
      gp::ListValue& list = *value.mutable_list_value();
      if (!reader.begin_array()) return false;
      for (;;) {
        const Step step = reader.next_element();
        // Each element is charged before it is added and read. The first failure returns false and
        // leaves the list partly filled.
        if (step == Step::kDone) return true;
        if (step == Step::kFailed || !reader.charge(kListElementCost) ||
            !read_value(reader, *list.add_values())) {
          return false;
        }
      }
    }
    case ValueKind::kObject:
      return reader.charge(heap_block(sizeof(gp::Struct))) &&
             read_struct_members(reader, *value.mutable_struct_value());
  }
  return false;
}

// The members of an object; a name given again replaces the earlier value.
bool read_struct_members(Reader& reader, gp::Struct& value) {
  if (!reader.begin_object()) return false;
  auto& fields = *value.mutable_fields();
  for (;;) {
    std::string_view key;
    const Step step = reader.next_key(key);
    if (step == Step::kDone) return true;
    if (step == Step::kFailed) return false;
    // A new key is charged for its node and its text. A repeated key finds the existing entry,
    // charges nothing more, and has its value cleared and read again, so the last value wins.
    const auto [entry, added] = fields.insert({std::string(key), gp::Value()});
    if (added && !(reader.charge(kMemberCost) && reader.charge_text(entry->first))) return false;
    gp::Value& member = entry->second;
    member.Clear();
    if (!read_value(reader, member)) return false;
  }
}

}  // namespace

bool read_json(Reader& reader, gp::Struct& value) {
  const auto kind = reader.peek();
  if (!kind) return false;
  // Rejects anything but an object before clearing, so a wrong type leaves value as it was; after
  // Clear, no earlier members survive.
  if (*kind != ValueKind::kObject) return reader.fail_invalid_type(kExpectedStruct);
  value.Clear();
  return read_struct_members(reader, value);
}

// Leaves value unchanged on any failure, because seconds and nanos are set only after
// parse_rfc3339 accepts the whole text. A parse error's message goes to reader.fail.
bool read_json(Reader& reader, gp::Timestamp& value) {
  const auto kind = reader.peek();
  if (!kind) return false;
  if (*kind != ValueKind::kString) return reader.fail_invalid_type(kExpectedDateString);
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  if (auto error = parse_rfc3339(text, seconds, nanos)) return reader.fail(*error);
  value.set_seconds(seconds);
  value.set_nanos(nanos);
  return true;
}

}  // namespace vantor::codec::json
