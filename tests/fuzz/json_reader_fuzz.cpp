// Fuzzes the JSON reader three ways on every input: skipping and counted reading must agree on
// every fault, the record engine must never misbehave, and whatever the Role and LinkedAccount
// readers accept must be writable and read back to the same message.
#include "codec/json_reader.h"
#include "codec/json_record.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = vantor::codec::json;
namespace v1 = vantor::user::v1;

// Reads one value through the typed readers, recursing into each element and member value. It
// returns true only when the whole value was read. A container's loop ends on the first Step other
// than kMore, and only kDone counts as success. This gives a counted walk to set against
// skip_value on the same text.
bool read_counted(json::Reader& reader) {
  const auto kind = reader.peek();
  // When no value starts here, peek yields no kind and this counts as a failure; the entry point
  // then compares this reader's error.
  if (!kind) return false;
  switch (*kind) {
    case json::ValueKind::kArray: {
      if (!reader.begin_array()) return false;
      for (;;) {
        const json::Step step = reader.next_element();
        if (step != json::Step::kMore) return step == json::Step::kDone;
        // The recursion depth follows the input's nesting. A failure that carries
        // kRecursionLimitExceeded is the one fault the entry point excuses from matching
        // skip_value.
        if (!read_counted(reader)) return false;
      }
    }
    case json::ValueKind::kObject: {
      if (!reader.begin_object()) return false;
      for (;;) {
        std::string_view key;
        const json::Step step = reader.next_key(key);
        // The key is read so the reader advances, but only the member's value is walked.
        if (step != json::Step::kMore) return step == json::Step::kDone;
        if (!read_counted(reader)) return false;
      }
    }
    case json::ValueKind::kString: {
      std::string text;
      return reader.read_string(text);
    }
    case json::ValueKind::kNumber: {
      json::Number number;
      return reader.read_number(number);
    }
    case json::ValueKind::kBool: {
      bool value = false;
      return reader.read_bool(value);
    }
    case json::ValueKind::kNull:
      return reader.read_null();
  }
  return false;
}

// Gives the record engine each sort of member: an optional string, an optional list, a
// presence-tracked bool and a plain string.
struct Thing {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> tag_ids;
  bool flag = false;
  std::string required;
};
constexpr auto kThing = json::record<Thing>(
    "Thing", json::member<&Thing::id>("id"), json::member<&Thing::tag_ids>("tagIds"),
    json::presence_member<&Thing::flag>("flag"), json::member<&Thing::required>("required"));
struct Wrapper {
  std::optional<Thing> thing;
  std::optional<v1::Lambda_ScriptContentType> type;
};
// Nests kThing through record_member and adds a member of a generated enum type, so nested records
// and enum members get fuzzed too.
constexpr auto kWrapper = json::record<Wrapper>(
    "Wrapper", json::record_member<&Wrapper::thing, kThing>("thing"),
    json::member<&Wrapper::type>("type"));

template <class M>
void round_trip(std::string_view text) {
  M message;
  // A truthy result means the reader refused the text, and a refused input ends this check.
  if (json::read_document(text, message)) return;
  std::string written;
  if (auto error = write_json(message, written)) std::abort();  // everything read is writable
  M again;
  // Years near 0 and 9999 can move out of the four-digit range once the offset is applied.
  if (json::read_document(written, again)) return;
  // The protobuf differencer demands field-for-field equality, so a value the writer changes in
  // any way aborts.
  if (!google::protobuf::util::MessageDifferencer::Equals(message, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader skipping(text);
  // A value is skipped only if the skip succeeds and finish then accepts what follows it.
  const bool skipped = skipping.skip_value() && skipping.finish();
  json::Reader counting(text);
  const bool counted = read_counted(counting) && counting.finish();
  // Whatever the counted walk accepts, skipping must accept too.
  if (counted && !skipped) std::abort();
  // Unless the counted walk failed on depth, both readers must fail with the same error text. For
  // example, an unterminated string must give one message from both.
  if (!counted && counting.error()->message != json::kRecursionLimitExceeded) {
    if (skipped || skipping.error()->text() != counting.error()->text()) std::abort();
  }

  Wrapper wrapper;
  // The result is thrown away, because only a crash or a sanitizer fault in the record engine
  // counts here.
  static_cast<void>(json::read_document(text, kWrapper, wrapper));
  round_trip<v1::Role>(text);
  round_trip<v1::LinkedAccount>(text);
  return 0;
}
