/*
 * Reads request records described by member tables, plus plain strings and enums, through the pull
 * reader. read_document wraps the body in a Reader, reads one record and then requires that only
 * blanks follow. read_record sets the reader's null word from the record's rules for as long as
 * the record is read, and chooses the object form or the array form from the kind of value it
 * peeks. The object form matches keys to members and keeps one bit per slot to enforce the
 * duplicate and required-member rules, while the array form reads the members in table order.
 */
#include "codec/json_record.h"

#include <algorithm>

namespace vantor::codec::json {

namespace {

std::string quoted_key_message(std::string_view prefix, std::string_view key) {
  std::string message(prefix);
  message += '`';
  message += key;
  message += '`';
  return message;
}

std::string expected_struct(std::string_view name) {
  std::string text = "struct ";
  text += name;
  return text;
}

// A linear scan where the first member whose key or non-empty alias equals the key wins; keys that
// match no member come back null and their values are skipped.
const MemberRule* find_member(const RecordLayout& record, std::string_view key) {
  for (const MemberRule& member : record.members) {
    if (member.key == key || (!member.alias.empty() && member.alias == key)) return &member;
  }
  return nullptr;
}

bool read_object_form(Reader& reader, const RecordLayout& record, void* out) {
  if (!reader.begin_object()) return false;
  std::uint64_t held = 0;   // slots that count as given for the duplicate rule
  std::uint64_t given = 0;  // slots read at all, for the required members
  const bool any_repeat = record.rules.duplicates == DuplicateRule::kAnyRepeat;
  for (;;) {
    std::string_view key;
    const Step step = reader.next_key(key);
    if (step == Step::kFailed) return false;
    if (step == Step::kDone) break;
    const MemberRule* member = find_member(record, key);
    if (member == nullptr) {
      if (!reader.skip_value()) return false;
      continue;
    }
    // Members that share a slot share this bit, so once one oneof variant is read, another
    // variant's key fails as a duplicate, named by that later key.
    const std::uint64_t bit = std::uint64_t{1} << member->slot;
    if ((held & bit) != 0) return reader.fail(quoted_key_message("duplicate field ", member->key));
    // With kAnyRepeat the bit is set before the read, so a null value followed by a repeat of the
    // key fails; under kAfterValue only Took::kValue sets it, so null then a value passes.
    if (any_repeat) held |= bit;
    const Took took = member->read(reader, out);
    if (took == Took::kFailed) return false;
    if (took == Took::kValue) held |= bit;
    given |= bit;
  }
  // Checked only after the closing brace, so the missing field reported is the first required one
  // in table order.
  for (const MemberRule& member : record.members) {
    if (member.required && (given & (std::uint64_t{1} << member.slot)) == 0) {
      return reader.fail(quoted_key_message("missing field ", member.key));
    }
  }
  return true;
}

bool read_array_form(Reader& reader, const RecordLayout& record, void* out) {
  if (!reader.begin_array()) return false;
  const std::size_t count = record.members.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Step step = reader.next_element();
    if (step == Step::kFailed) return false;
    if (step == Step::kDone) {
      std::string expected = expected_struct(record.name);
      expected += " with ";
      expected += std::to_string(count);
      expected += count == 1 ? " element" : " elements";
      // With 2 members and the text [x], this fails with "invalid length 1, expected struct Name
      // with 2 elements"; a surplus element fails later in end_fixed_array.
      return reader.fail_invalid_length(i, expected);
    }
    if (record.members[i].read(reader, out) == Took::kFailed) return false;
  }
  return reader.end_fixed_array();
}

}  // namespace

bool read_record(Reader& reader, const RecordLayout& record, void* out) {
  const NullWord outer = reader.null_word();
  reader.set_null_word(record.rules.null_word);
  bool ok = false;
  if (const auto kind = reader.peek()) {
    if (*kind == ValueKind::kObject) {
      ok = read_object_form(reader, record, out);
    } else if (*kind == ValueKind::kArray && record.rules.array_form) {
      ok = read_array_form(reader, record, out);
    } else {
      reader.fail_invalid_type(expected_struct(record.name));
    }
  }
  // Restored on every path, so a nested record's null word never leaks into how the enclosing
  // record names null.
  reader.set_null_word(outer);
  return ok;
}

bool read_json(Reader& reader, std::string& value) {
  const auto kind = reader.peek();
  if (!kind) return false;
  if (*kind != ValueKind::kString) return reader.fail_invalid_type(kExpectedString);
  return reader.read_string(value);
}

bool read_enum(Reader& reader, const EnumNames& enum_names, int& value) {
  const auto kind = reader.peek();
  if (!kind) return false;
  if (*kind == ValueKind::kString) {
    std::string_view text;
    if (!reader.read_string_view(text)) return false;
    const auto found = std::find(enum_names.names.begin(), enum_names.names.end(), text);
    if (found == enum_names.names.end()) {
      std::string message = "unknown variant `";
      message += text;
      message += "`, expected ";
      message += enum_names.names_text;
      return reader.fail(message);
    }
    // names and numbers are parallel spans, so the index of the matched name selects its number.
    value = enum_names.numbers[static_cast<std::size_t>(found - enum_names.names.begin())];
    return true;
  }
  if (*kind != ValueKind::kNumber) return reader.fail_invalid_type(enum_names.list_text);
  Number number;
  if (!reader.read_number(number)) return false;
  if (number.kind == Number::Kind::kFloat) {
    return reader.fail_invalid_type(number.describe(), enum_names.list_text);
  }
  for (const int named : enum_names.numbers) {
    // An unsigned reading never matches a negative enum number; a signed reading is compared
    // directly.
    const bool match = number.kind == Number::Kind::kUnsigned
                           ? named >= 0 && static_cast<std::uint64_t>(named) == number.unsigned_value
                           : named == number.signed_value;
    if (match) {
      value = named;
      return true;
    }
  }
  return reader.fail_invalid_value(number.describe(), enum_names.list_text);
}

std::optional<ReadError> read_document(std::string_view body, const RecordLayout& record,
                                       void* out, MemoryAccount* account) {
  Reader reader(body, account);
  // Any fault raised by read_record or finish is the error returned; nullopt is returned only when
  // both succeed.
  if (read_record(reader, record, out) && reader.finish()) return std::nullopt;
  return reader.error();
}

}  // namespace vantor::codec::json
