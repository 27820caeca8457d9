// Declarative reading of request documents: a record is described once, as a table of its
// members, and one engine reads every record from the pull reader.
//
//   struct SubmittedTeam {
//     std::optional<std::string> id;
//     std::optional<std::vector<std::string>> member_account_ids;
//   };
//   inline constexpr auto kSubmittedTeam = json::record<SubmittedTeam>(
//       "SubmittedTeam",
//       json::member<&SubmittedTeam::id>("id"),
//       json::member<&SubmittedTeam::member_account_ids>("memberAccountIds"));
//   struct SubmittedTeamWrapper { SubmittedTeam team; };
//   inline constexpr auto kSubmittedTeamWrapper = json::record<SubmittedTeamWrapper>(
//       "SubmittedTeamWrapper", json::record_member<&SubmittedTeamWrapper::team, kSubmittedTeam>("team"));
//
//   SubmittedTeamWrapper document;
//   if (auto error = json::read_document(body, kSubmittedTeamWrapper, document))
//     reply 400, "Json deserialize error: " + error->text();
//
// A member's kind follows from its C++ type: std::optional<U> may be absent or null (null leaves
// it empty); any other type is required and refuses null. U may be std::string, std::vector<U>,
// a generated message or enum with a JSON reader (`read_json(Reader&, U&)`, found by ADL), or a
// nested record given with record_member<>. presence_member<> takes any value but null as
// "present" and skips it.
#pragma once

#include "codec/json_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace google::protobuf {
class Struct;
class Timestamp;
}  // namespace google::protobuf

namespace vantor::codec::json {

// What reading one member's value did.
enum class Took : std::uint8_t { kFailed, kNull, kValue };

struct MemberRule {
  std::string_view key;    // the JSON key, the one that error texts name
  std::string_view alias;  // a second accepted spelling, or empty
  // Members with the same slot fill one field (the variants of a oneof): after one of them
  // the others count as duplicates.
  std::uint8_t slot = 0;
  bool required = false;  // "missing field `key`" when absent
  Took (*read)(Reader& reader, void* record) = nullptr;
};

enum class DuplicateRule : std::uint8_t {
  kAnyRepeat,   // a key given twice fails, also when its first value was null
  kAfterValue,  // a key fails only when its field already holds a value: null, then a value, passes
};

struct RecordRules {
  NullWord null_word = NullWord::kUnitValue;
  DuplicateRule duplicates = DuplicateRule::kAnyRepeat;
  bool array_form = true;  // the record may be written as an array of its members' values
};

// Submitted records and request documents: "unit value", any repeat fails, array form.
inline constexpr RecordRules kSubmittedRecordRules{};
// Messages read from their JSON form (Role, LinkedAccount): "null", null-then-value passes, no
// array form.
inline constexpr RecordRules kMessageRules{NullWord::kNull, DuplicateRule::kAfterValue, false};

inline constexpr std::size_t kMaxRecordMembers = 64;

struct RecordLayout {
  std::string_view name;  // "SubmittedTeam": texts say "struct SubmittedTeam"
  RecordRules rules;
  std::span<const MemberRule> members;
};

// Reads one record at the reader's position. False on failure (the reader holds the error).
[[nodiscard]] bool read_record(Reader& reader, const RecordLayout& record, void* out);

template <class T, std::size_t N>
struct Record {
  static_assert(N <= kMaxRecordMembers);
  std::string_view name;
  RecordRules rules;
  std::array<MemberRule, N> members;

  [[nodiscard]] RecordLayout layout() const { return {name, rules, members}; }
};

template <class T, std::size_t N>
[[nodiscard]] bool read_record(Reader& reader, const Record<T, N>& record, T& out) {
  return read_record(reader, record.layout(), &out);
}

// Members keep their own slot unless given one; the table order is the array form's order.
template <class T, class... Members>
constexpr Record<T, sizeof...(Members)> record(std::string_view name, RecordRules rules,
                                               Members... members) {
  Record<T, sizeof...(Members)> result{name, rules, {members...}};
  for (std::size_t i = 0; i < result.members.size(); ++i) {
    if (result.members[i].slot == 0xFF) result.members[i].slot = static_cast<std::uint8_t>(i);
  }
  return result;
}

template <class T, class... Members>
constexpr Record<T, sizeof...(Members)> record(std::string_view name, Members... members) {
  return record<T>(name, kSubmittedRecordRules, members...);
}

// ---- Value readers for the standard kinds (null is a type error; optionals handle it) ----

// A JSON string; anything else fails expecting "a string".
[[nodiscard]] bool read_json(Reader& reader, std::string& value);
// RFC 3339 with its offset; anything but a string fails expecting "a date string".
[[nodiscard]] bool read_json(Reader& reader, google::protobuf::Timestamp& value);
// A JSON object of any values; anything else fails expecting "google.protobuf.Struct".
[[nodiscard]] bool read_json(Reader& reader, google::protobuf::Struct& value);

inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedSequence = "a sequence";
inline constexpr std::string_view kExpectedDateString = "a date string";
inline constexpr std::string_view kExpectedStruct = "google.protobuf.Struct";

template <class U>
[[nodiscard]] bool read_json(Reader& reader, std::vector<U>& values);

template <class U>
concept JsonReadable = requires(Reader& reader, U& value) {
  { read_json(reader, value) } -> std::same_as<bool>;
};

// Room for the elements still to come, charged before it is taken: as many as the text holds, so
// that a long list is allocated once (doubling would leave behind freed blocks as large as the
// list, and touch twice its memory); twice the room when the count is unclear.
template <class U>
bool reserve_elements(Reader& reader, std::vector<U>& values) {
  const std::size_t left = reader.elements_left();
  const std::size_t wanted = values.size() + (left > 0 ? left : std::max<std::size_t>(values.size(), 1));
  if (!reader.charge((wanted - values.capacity()) * sizeof(U))) return false;
  values.reserve(wanted);
  return true;
}

template <class U>
bool read_json(Reader& reader, std::vector<U>& values) {
  const auto kind = reader.peek();
  if (!kind) return false;
  if (*kind != ValueKind::kArray) return reader.fail_invalid_type(kExpectedSequence);
  if (!reader.begin_array()) return false;
  values.clear();
  for (;;) {
    const Step step = reader.next_element();
    if (step == Step::kDone) return true;
    if (step == Step::kFailed) return false;
    if (values.size() == values.capacity() && !reserve_elements(reader, values)) return false;
    if (!read_json(reader, values.emplace_back())) return false;
  }
}

// Null: kNull (nothing stored); otherwise reads the value with `read`.
template <class Read>
Took read_nullable(Reader& reader, Read&& read) {
  const auto kind = reader.peek();
  if (!kind) return Took::kFailed;
  if (*kind == ValueKind::kNull) return reader.read_null() ? Took::kNull : Took::kFailed;
  return read() ? Took::kValue : Took::kFailed;
}

// ---- Enums: by name or by number ----

struct EnumNames {
  std::span<const std::string_view> names;
  std::span<const int> numbers;
  // "`IdentityProvider` or `PaymentProvider`", in "unknown variant `x`, expected ..."
  std::string_view names_text;
  // "expected one of: [\"IdentityProvider\", \"PaymentProvider\"]", in the other failures
  std::string_view list_text;
};

// A name (exact) or an integer that names a value; null and every other value fail.
[[nodiscard]] bool read_enum(Reader& reader, const EnumNames& enum_names, int& value);

// ---- Building member tables ----

namespace detail {

template <auto Field>
struct FieldOf;
template <class T, class U, U T::*Field>
struct FieldOf<Field> {
  using Record = T;
  using Value = U;
};

template <class U>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <auto Field>
auto& field_of(void* record) {
  return static_cast<typename FieldOf<Field>::Record*>(record)->*Field;
}

template <class U, class Read>
Took read_value(Reader& reader, U& value, Read&& read) {
  if constexpr (IsOptional<U>::value) {
    const Took took = read_nullable(reader, [&] { return read(value.emplace()); });
    if (took == Took::kNull) value.reset();
    return took;
  } else {
    return read(value) ? Took::kValue : Took::kFailed;
  }
}

template <auto Field>
Took read_member(Reader& reader, void* record) {
  return read_value(reader, field_of<Field>(record),
                    [&](auto& value) { return read_json(reader, value); });
}

template <auto Field, const auto& Nested>
Took read_record_member(Reader& reader, void* record) {
  return read_value(reader, field_of<Field>(record),
                    [&](auto& value) { return read_record(reader, Nested, value); });
}

template <auto Field>
Took read_presence(Reader& reader, void* record) {
  bool& present = field_of<Field>(record);
  const Took took = read_nullable(reader, [&] { return reader.skip_value(); });
  present = took == Took::kValue;
  return took;
}

}  // namespace detail

// A member read by its type's reader (see the top of this file).
template <auto Field>
constexpr MemberRule member(std::string_view key) {
  using Value = typename detail::FieldOf<Field>::Value;
  return {key, {}, 0xFF, !detail::IsOptional<Value>::value, &detail::read_member<Field>};
}

// A member holding a nested record (or an optional one).
template <auto Field, const auto& Nested>
constexpr MemberRule record_member(std::string_view key) {
  using Value = typename detail::FieldOf<Field>::Value;
  return {key, {}, 0xFF, !detail::IsOptional<Value>::value,
          &detail::read_record_member<Field, Nested>};
}

// A bool member set when the key holds any value but null; the value is skipped.
template <auto Field>
constexpr MemberRule presence_member(std::string_view key) {
  return {key, {}, 0xFF, false, &detail::read_presence<Field>};
}

// ---- Whole bodies ----

// Reads the body as one record followed by nothing but blanks; nullopt on success. The memory of
// what is read is charged to `account` while it is built (see MemoryAccount).
[[nodiscard]] std::optional<ReadError> read_document(std::string_view body,
                                                     const RecordLayout& record, void* out,
                                                     MemoryAccount* account = nullptr);

template <class T, std::size_t N>
[[nodiscard]] std::optional<ReadError> read_document(std::string_view body,
                                                     const Record<T, N>& record, T& out,
                                                     MemoryAccount* account = nullptr) {
  return read_document(body, record.layout(), &out, account);
}

// Reads the body as one value with its own reader (a generated message reader).
template <JsonReadable T>
[[nodiscard]] std::optional<ReadError> read_document(std::string_view body, T& out,
                                                     MemoryAccount* account = nullptr) {
  Reader reader(body, account);
  if (read_json(reader, out) && reader.finish()) return std::nullopt;
  return reader.error();
}

}  // namespace vantor::codec::json
