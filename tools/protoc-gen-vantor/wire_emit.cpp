/*
 * Prints the C++ source of a wire codec for one message into a protobuf Printer: a measure, a
 * write and a merge function. Measure and write come from one walk over the fields and oneofs in
 * field-number order, and differ only in the Pass templates they use. Measure reserves and fills a
 * wire::Sizes slot for each nested message length; write reads those lengths back with next() in
 * the same order. Merge reads keys until its limit, switches on the field number to read calls on
 * wire::Reader, and skips numbers it does not know. Helpers turn a field descriptor into key
 * bytes, a wire type, conversion expressions and presence tests, which are spliced into $-variable
 * templates.
 */
#include "wire_emit.h"

#include <google/protobuf/compiler/cpp/names.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::gen::wire {

namespace gp = google::protobuf;
namespace cpp = google::protobuf::compiler::cpp;

namespace {

using gp::Descriptor;
using gp::FieldDescriptor;
using gp::OneofDescriptor;
using gp::io::Printer;
using Vars = std::map<std::string, std::string>;

// These are wire type numbers of the protobuf encoding. A key holds the field number shifted left
// by three, with one of these values in its low three bits.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

// `vars` with more variables.
Vars with(Vars vars, std::initializer_list<std::pair<const std::string, std::string>> more) {
  // A name that is already in vars is overwritten. Because vars is taken by value, the caller's
  // map stays unchanged.
  for (const auto& [name, value] : more) vars[name] = value;
  return vars;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again. Example: "a.b.c" with "." -> "::" gives "a::b::c".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Integer types, bool and enum fall to the default and travel as varints.
int wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

// The key is number << 3 | wire type, written as a base-128 varint: low seven bits first, with the
// high bit set on every byte but the last. Example: string field 1000 gives 8002, written as 0xC2
// (66 | 0x80) and then 0x3E (62).
std::vector<std::uint8_t> key_bytes(const FieldDescriptor& field) {
  std::uint64_t key = static_cast<std::uint64_t>(field.number()) << 3 |
                      static_cast<std::uint64_t>(wire_type(field));
  std::vector<std::uint8_t> bytes;
  do {
    auto byte = static_cast<std::uint8_t>(key & 0x7F);
    key >>= 7;
    if (key != 0) byte |= 0x80;
    bytes.push_back(byte);
  } while (key != 0);
  return bytes;
}

// The key as a C++ string literal of its bytes ("\xC2\x3E").
std::string key_literal(const FieldDescriptor& field) {
  std::string out = "\"";
  for (std::uint8_t byte : key_bytes(field)) {
    char hex[8];
    // Each byte becomes a four-character \xHH escape, which fits in hex[8] along with its
    // terminator.
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
  }
  return out + "\"";
}

// This counts the same bytes that key_literal spells out, for example 2 for field 1000.
std::string key_size(const FieldDescriptor& field) {
  return std::to_string(key_bytes(field).size());
}

// How a scalar travels: `encode` turns the C++ value ($v$) into the integer written as a varint
// or fixed-width value, `decode` turns the integer read ($raw$) back into the C++ value.
struct Scalar {
  std::string encode;
  std::string decode;
};

// Returns expression templates per declared type. int32 and enum widen through int64, so a
// negative value is sign-extended to a full 64-bit varint (-1 becomes 0xFFFFFFFFFFFFFFFF), and
// decoding truncates it back to 32 bits. sint types use zigzag. sfixed types reinterpret their
// bits as unsigned. float and double travel as their bit patterns through std::bit_cast.
Scalar scalar(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_INT32:
      return {"static_cast<std::uint64_t>(static_cast<std::int64_t>($v$))",
              "static_cast<std::int32_t>($raw$)"};
    case FieldDescriptor::TYPE_ENUM:
      return {
          "static_cast<std::uint64_t>(static_cast<std::int64_t>($v$))",
          "static_cast<" + cpp_class(*field.enum_type()) + ">(static_cast<std::int32_t>($raw$))"};
    case FieldDescriptor::TYPE_INT64:
      return {"static_cast<std::uint64_t>($v$)", "static_cast<std::int64_t>($raw$)"};
    case FieldDescriptor::TYPE_UINT32:
      return {"static_cast<std::uint64_t>($v$)", "static_cast<std::uint32_t>($raw$)"};
    case FieldDescriptor::TYPE_UINT64:
      return {"$v$", "$raw$"};
    case FieldDescriptor::TYPE_SINT32:
      return {"wire::zigzag_encode32($v$)",
              "wire::zigzag_decode32(static_cast<std::uint32_t>($raw$))"};
    case FieldDescriptor::TYPE_SINT64:
      return {"wire::zigzag_encode64($v$)", "wire::zigzag_decode64($raw$)"};
    case FieldDescriptor::TYPE_BOOL:
      // Any nonzero varint decodes as true, not only 1.
      return {"static_cast<std::uint64_t>($v$)", "$raw$ != 0"};
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_FIXED64:
      return {"$v$", "$raw$"};
    case FieldDescriptor::TYPE_SFIXED32:
      return {"static_cast<std::uint32_t>($v$)", "static_cast<std::int32_t>($raw$)"};
    case FieldDescriptor::TYPE_SFIXED64:
      return {"static_cast<std::uint64_t>($v$)", "static_cast<std::int64_t>($raw$)"};
    case FieldDescriptor::TYPE_FLOAT:
      return {"std::bit_cast<std::uint32_t>($v$)", "std::bit_cast<float>($raw$)"};
    case FieldDescriptor::TYPE_DOUBLE:
      return {"std::bit_cast<std::uint64_t>($v$)", "std::bit_cast<double>($raw$)"};
    // String, bytes and message types pass through unchanged. Callers handle text and messages
    // before they reach this.
    default:
      return {"$v$", "$raw$"};
  }
}

// The C++ type of a scalar value.
std::string cpp_value_type(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return "std::int32_t";
    case FieldDescriptor::CPPTYPE_INT64:
      return "std::int64_t";
    case FieldDescriptor::CPPTYPE_UINT32:
      return "std::uint32_t";
    case FieldDescriptor::CPPTYPE_UINT64:
      return "std::uint64_t";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return "float";
    case FieldDescriptor::CPPTYPE_BOOL:
      return "bool";
    case FieldDescriptor::CPPTYPE_ENUM:
      return cpp_class(*field.enum_type());
    default:
      return "double";
  }
}

bool is_text(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_STRING ||
         field.type() == FieldDescriptor::TYPE_BYTES;
}

bool is_message(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_MESSAGE;
}

// The C++ condition under which a field without presence is written: not empty, not zero.
std::string written_when(const FieldDescriptor& field, const std::string& v) {
  if (is_text(field)) return "!" + v + ".empty()";
  if (field.type() == FieldDescriptor::TYPE_BOOL) return v;
  return v + " != 0";
}

// The bytes of a value (not a message) after its key.
std::string value_size(const FieldDescriptor& field, const std::string& v) {
  // Text is a length prefix plus its bytes, and fixed widths are constant. A varint is measured on
  // the same encode expression that write_value writes, which keeps measure and write in
  // agreement.
  if (is_text(field)) return "wire::length_delimited_size(" + v + ".size())";
  switch (wire_type(field)) {
    case kFixed32:
      return "4";
    case kFixed64:
      return "8";
    default:
      return "wire::varint_size(" + replace_all(scalar(field).encode, "$v$", v) + ")";
  }
}

// A statement that writes a value (not a message) after its key.
std::string write_value(const FieldDescriptor& field, const std::string& v) {
  // Each put_ helper returns the advanced pointer, and that pointer is assigned back to p.
  if (is_text(field)) return "p = wire::put_bytes(p, " + v + ");";
  const std::string raw = replace_all(scalar(field).encode, "$v$", v);
  switch (wire_type(field)) {
    case kFixed32:
      return "p = wire::put_fixed32(p, " + raw + ");";
    case kFixed64:
      return "p = wire::put_fixed64(p, " + raw + ");";
    default:
      return "p = wire::put_varint(p, " + raw + ");";
  }
}

// Statements that read a value (not a message) of `field` for a key of wire type `type`, run
// `on_error` when that fails, and else run `store`, in which $value$ stands for the value read:
// a std::string_view for strings and bytes, the decoded C++ value for scalars.
std::string read_value(const FieldDescriptor& field, const std::string& type,
                       const std::string& store, const std::string& on_error) {
  // The emitted statements declare `text` or `raw` in the current scope, so each use has to sit in
  // a block of its own: a case body or a lambda. raw is a uint32 for fixed32 and a uint64
  // otherwise. The decode expression then replaces $value$ inside store.
  if (is_text(field)) {
    const char* reader =
        field.type() == FieldDescriptor::TYPE_STRING ? "read_string_field" : "read_bytes_field";
    return "std::string_view text;\nif (!r." + std::string(reader) + "(" + type + ", text)) " +
           on_error + ";\n" + replace_all(store, "$value$", "text") + "\n";
  }
  const std::string decoded = replace_all(scalar(field).decode, "$raw$", "raw");
  switch (wire_type(field)) {
    case kFixed32:
      return "std::uint32_t raw = 0;\nif (!r.read_fixed32_field(" + type + ", raw)) " + on_error +
             ";\n" + replace_all(store, "$value$", decoded) + "\n";
    case kFixed64:
      return "std::uint64_t raw = 0;\nif (!r.read_fixed64_field(" + type + ", raw)) " + on_error +
             ";\n" + replace_all(store, "$value$", decoded) + "\n";
    default:
      return "std::uint64_t raw = 0;\nif (!r.read_varint_field(" + type + ", raw)) " + on_error +
             ";\n" + replace_all(store, "$value$", decoded) + "\n";
  }
}

// One item in the order of writing: a field, or a oneof at the place of its lowest number.
using Item = std::variant<const FieldDescriptor*, const OneofDescriptor*>;

int lowest_number(const OneofDescriptor& oneof) {
  // Reads field(0) unconditionally, which relies on a oneof having at least one member.
  int lowest = oneof.field(0)->number();
  for (int i = 1; i < oneof.field_count(); ++i) lowest = std::min(lowest, oneof.field(i)->number());
  return lowest;
}

// Fields outside a real oneof, including proto3 optional fields, are placed by their own number;
// each real oneof is placed by its lowest member number. Example: fields 1 and 3 with a oneof {2,
// 5} give 1, oneof, 3. The loop over oneof_decl(0..real count) relies on synthetic oneofs
// following the real ones.
std::vector<Item> items_in_writing_order(const Descriptor& message) {
  std::vector<std::pair<int, Item>> numbered;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor* field = message.field(i);
    if (field->real_containing_oneof() == nullptr) numbered.emplace_back(field->number(), field);
  }
  for (int i = 0; i < message.real_oneof_decl_count(); ++i) {
    const OneofDescriptor* oneof = message.oneof_decl(i);
    numbered.emplace_back(lowest_number(*oneof), oneof);
  }
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> items;
  for (auto& [number, item] : numbered) items.push_back(item);
  return items;
}

// The emitted measure and write functions name their Sizes parameter only when this returns true.
// Otherwise the parameter would be unused.
bool uses_sizes(const Descriptor& message) {
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    if (field.is_map() ? is_message(*field.message_type()->map_value()) : is_message(field)) {
      return true;
    }
  }
  return false;
}

// For a oneof member, field_name is the oneof's name, so merge errors name the oneof. type and
// suffix are set only for non-map message fields, because a map's message_type is its entry type.
Vars field_vars(const FieldDescriptor& field) {
  const OneofDescriptor* oneof = field.real_containing_oneof();
  Vars vars{
      {"name", cpp::FieldName(&field)},
      {"key", key_literal(field)},
      {"key_size", key_size(field)},
      {"message_name", field.containing_type()->name()},
      {"field_name", oneof != nullptr ? oneof->name() : field.name()},
  };
  if (is_message(field) && !field.is_map()) {
    vars["type"] = cpp_class(*field.message_type());
    vars["suffix"] = function_suffix(*field.message_type());
  }
  return vars;
}

// ---------------------------------------------------------------------------------------------
// Measuring and writing. Both passes visit the same values in the same order (the order of
// writing): measuring adds up the bytes that writing appends and records the length of every
// nested message before its contents; writing reads the lengths back in that order.
// ---------------------------------------------------------------------------------------------

// What one pass emits for a value whose presence the caller has already tested ($v$ is the C++
// expression of the value, the other variables those of field_vars).
struct Pass {
  const char* nested;           // a nested message value
  const char* scalar;           // any other value: $size$ and $write$ stand for its size and writer
  const char* map_entry_start;  // before a map entry's length; $suffix$: a message value's
  const char* map_entry_end;    // after it: the entry's key ($key_key$...) and value
};

// The nested template reserves the parent's slot before measuring the contents, and the contents
// reserve their own slots. Slots are therefore numbered parent first. Example: A holding B holding
// C gives slot 0 for B and slot 1 for C. sizes.set returns the length, so it adds straight into n.
constexpr Pass kMeasure{
    "const std::size_t slot = sizes.reserve();\n"
    "n += $key_size$ + wire::length_delimited_size(sizes.set(slot, measure_$suffix$($v$, "
    "sizes)));\n",
    "n += $key_size$ + $size$;\n",
    "const std::size_t slot = sizes.reserve();\n"
    "const std::size_t value_size = sizes.set(slot, measure_$suffix$(e.second, sizes));\n",
    "n += $key_size$ + wire::length_delimited_size(entry);\n",
};

// The write template puts the key, then the length from sizes.next(), then the contents. The
// contents consume their own later slots, matching the order of kMeasure.
constexpr Pass kWrite{
    "p = wire::put_key(p, $key$);\n"
    "p = wire::put_varint(p, sizes.next());\n"
    "p = write_$suffix$($v$, p, sizes);\n",
    "p = wire::put_key(p, $key$);\n"
    "$write$\n",
    "const std::size_t value_size = sizes.next();\n",
    "p = wire::put_key(p, $key$);\n"
    "p = wire::put_varint(p, entry);\n"
    "if ($key_written$) {\n"
    "  p = wire::put_key(p, $key_key$);\n"
    "  $key_write$\n"
    "}\n"
    "if ($value_written$) {\n"
    "  p = wire::put_key(p, $value_key$);\n"
    "  $value_write$\n"
    "}\n",
};

// Message values use pass.nested; every other value fills $size$ and $write$ for pass.scalar.
void emit_value(Printer& p, const Pass& pass, const FieldDescriptor& field, const Vars& vars,
                const std::string& v) {
  if (is_message(field)) {
    p.Print(with(vars, {{"v", v}}), pass.nested);
  } else {
    p.Print(with(vars, {{"size", value_size(field, v)}, {"write", write_value(field, v)}}),
            pass.scalar);
  }
}

// A map entry record: the key and the value, each left out when empty. A message value's
// length comes first, so that the entry's own length can be computed from it.
void emit_map(Printer& p, const Pass& pass, const FieldDescriptor& field, const Vars& vars) {
  // In both passes the entry length depends on a message value's length. map_entry_start, which is
  // reserve and measure in kMeasure and next() in kWrite, is therefore printed before `entry` is
  // summed. Scalar values print nothing there. A message value is left out when its length is 0,
  // so an empty message value is not written.
  const FieldDescriptor& key = *field.message_type()->map_key();
  const FieldDescriptor& value = *field.message_type()->map_value();
  Vars entry = with(vars, {{"key_written", written_when(key, "e.first")},
                           {"key_key", key_literal(key)},
                           {"key_write", write_value(key, "e.first")},
                           {"value_key", key_literal(value)}});
  p.Print(vars, "for (const auto& e : m.$name$()) {\n");
  p.Indent();
  if (is_message(value)) {
    entry["suffix"] = function_suffix(*value.message_type());
    entry["value_written"] = "value_size != 0";
    // The Printer does not indent inside a variable: the second line carries its own indent.
    entry["value_write"] = "p = wire::put_varint(p, value_size);\n      p = write_" +
                           entry["suffix"] + "(e.second, p, sizes);";
    p.Print(entry, pass.map_entry_start);
  } else {
    entry["value_written"] = written_when(value, "e.second");
    entry["value_write"] = write_value(value, "e.second");
  }
  // entry adds up the key and value records under the same conditions that map_entry_end tests
  // before writing them.
  p.Print("std::size_t entry = 0;\n");
  p.Print("if ($key_written$) entry += $size$;\n", "key_written", entry["key_written"], "size",
          key_size(key) + " + " + value_size(key, "e.first"));
  p.Print("if ($value_written$) entry += $size$;\n", "value_written", entry["value_written"],
          "size",
          key_size(value) + " + " +
              (is_message(value) ? "wire::length_delimited_size(value_size)"
                                 : value_size(value, "e.second")));
  p.Print(entry, pass.map_entry_end);
  p.Outdent();
  p.Print("}\n");
}

// Repeated fields loop over every element without a presence test. Because unsupported rejects
// repeated numeric fields, a non-message element is a string. Singular fields test has_ when they
// have presence; otherwise written_when skips values that are zero or empty.
void emit_field(Printer& p, const Pass& pass, const FieldDescriptor& field) {
  const Vars vars = field_vars(field);
  const std::string v = "m." + vars.at("name") + "()";
  if (field.is_map()) {
    emit_map(p, pass, field, vars);
    return;
  }
  if (field.is_repeated()) {
    p.Print(with(vars, {{"element", is_message(field) ? vars.at("type") : "std::string"}}),
            "for (const $element$& e : m.$name$()) {\n");
  } else {
    const bool presence = field.has_presence();  // optional scalars and message fields
    p.Print("if ($cond$) {\n", "cond",
            presence ? "m.has_" + vars.at("name") + "()" : written_when(field, v));
  }
  p.Indent();
  emit_value(p, pass, field, vars, field.is_repeated() ? "e" : v);
  p.Outdent();
  p.Print("}\n");
}

// A oneof: the set member, whatever its value; nothing when none is set.
void emit_oneof(Printer& p, const Pass& pass, const OneofDescriptor& oneof) {
  // Only the member that is set gets written, even when its value is the default, because the case
  // alone marks it as present.
  p.Print("switch (m.$oneof$_case()) {\n", "oneof", oneof.name());
  p.Indent();
  for (int i = 0; i < oneof.field_count(); ++i) {
    const FieldDescriptor& field = *oneof.field(i);
    const Vars vars = field_vars(field);
    p.Print("case $case$: {\n", "case", cpp::QualifiedOneofCaseConstantName(&field));
    p.Indent();
    emit_value(p, pass, field, vars, "m." + vars.at("name") + "()");
    p.Print("break;\n");
    p.Outdent();
    p.Print("}\n");
  }
  p.Print("default:\n  break;\n");
  p.Outdent();
  p.Print("}\n");
}

// Both passes call this with the same items, which keeps the reserved slots and the next() calls
// in step.
void emit_in_writing_order(Printer& p, const Pass& pass, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (const auto* field = std::get_if<const FieldDescriptor*>(&item)) {
      emit_field(p, pass, **field);
    } else {
      emit_oneof(p, pass, *std::get<const OneofDescriptor*>(item));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Merging: one case per field number; unknown numbers are skipped.
// ---------------------------------------------------------------------------------------------

void merge_map(Printer& p, const FieldDescriptor& field, const Vars& vars) {
  // The lambda passed to read_map_entry reads the value for its wire type; for a message value it
  // also gets the budget and passes one less to the nested merge. The value is inserted only after
  // a successful read. Assigning through operator[] makes a later entry with the same key replace
  // the earlier one, message values included.
  const FieldDescriptor& value = *field.message_type()->map_value();
  std::string read;
  std::string insert;
  if (is_message(value)) {
    p.Print("$type$ value;\n", "type", cpp_class(*value.message_type()));
    read =
        "const char* end = nullptr;\n"
        "return r.enter_message(value_type, value_budget, end) && merge_" +
        function_suffix(*value.message_type()) + "(r, value, end, value_budget - 1);\n";
    insert = "(*m.mutable_" + vars.at("name") + "())[key] = std::move(value);\n";
  } else if (is_text(value)) {
    p.Print("std::string_view value;\n");
    read = read_value(value, "value_type", "value = $value$;", "return false") + "return true;\n";
    insert = "(*m.mutable_" + vars.at("name") + "())[key].assign(value.data(), value.size());\n";
  } else {
    p.Print("$type$ value{};\n", "type", cpp_value_type(value));
    read = read_value(value, "value_type", "value = $value$;", "return false") + "return true;\n";
    insert = "(*m.mutable_" + vars.at("name") + "())[key] = value;\n";
  }
  p.Print(
      "if (!wire::read_map_entry(r, type, budget, key,\n"
      "                          [&](wire::WireType value_type, int$budget_param$) {\n",
      "budget_param", is_message(value) ? " value_budget" : "");
  // Two indents line the lambda body up inside the if. One outdent then leaves "})) {" and its
  // fail_in return at the if's body level.
  p.Indent();
  p.Indent();
  p.Print(read.c_str());
  p.Outdent();
  p.Print("})) {\n");
  p.Print(vars, "return r.fail_in(\"$message_name$\", \"$field_name$\");\n");
  p.Outdent();
  p.Print("}\n");
  p.Print(insert.c_str());
}

// Emits one case per declared field, and oneof members get their own cases.
void merge_case(Printer& p, const FieldDescriptor& field) {
  const Vars vars = field_vars(field);
  const std::string on_error =
      "return r.fail_in(\"" + vars.at("message_name") + "\", \"" + vars.at("field_name") + "\")";
  p.Print("case $number$: {\n", "number", std::to_string(field.number()));
  p.Indent();
  if (field.is_map()) {
    p.Print("std::string_view key;\n");
    merge_map(p, field, vars);
  } else if (is_message(field)) {
    // mutable_/add_ give the value held (a merge), a fresh one for a list element, and for a
    // oneof member a fresh one that replaces any other member.
    const std::string target = field.is_repeated() ? "*m.add_" + vars.at("name") + "()"
                                                   : "*m.mutable_" + vars.at("name") + "()";
    // enter_message produces `end` for the nested record. The nested merge receives budget - 1, so
    // the budget shrinks by one at each level of nesting.
    p.Print(with(vars, {{"target", target}, {"on_error", on_error}}),
            "const char* end = nullptr;\n"
            "if (!r.enter_message(type, budget, end) ||\n"
            "    !merge_$suffix$(r, $target$, end, budget - 1)) {\n"
            "  $on_error$;\n"
            "}\n");
  } else if (is_text(field)) {
    // add_ gives a new string per occurrence of a repeated field. For a singular field, a later
    // occurrence overwrites the earlier one through assign.
    const std::string target = field.is_repeated() ? "m.add_" + vars.at("name") + "()"
                                                   : "m.mutable_" + vars.at("name") + "()";
    p.Print(
        read_value(field, "type", target + "->assign($value$.data(), $value$.size());", on_error)
            .c_str());
  } else {
    // set_ keeps the last occurrence. For a oneof member, it also switches the oneof to this
    // member.
    p.Print(read_value(field, "type", "m.set_" + vars.at("name") + "($value$);", on_error).c_str());
  }
  p.Print("break;\n");
  p.Outdent();
  p.Print("}\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string cpp_class(const Descriptor& message) {
  // The C++ generator spells the well-known types' namespace as a macro of its own headers.
  return replace_all(cpp::QualifiedClassName(&message), "::PROTOBUF_NAMESPACE_ID",
                     "::google::protobuf");
}

std::string cpp_class(const gp::EnumDescriptor& type) {
  return replace_all(cpp::QualifiedClassName(&type), "::PROTOBUF_NAMESPACE_ID",
                     "::google::protobuf");
}

// Example: "vantor.user.v1" becomes "vantor::user::v1".
std::string cpp_namespace(const gp::FileDescriptor& file) {
  return replace_all(file.package(), ".", "::");
}

// Example: "vantor.user.v1.User" becomes "vantor_user_v1_User"; a nested type "A.B" contributes
// "A_B".
std::string function_suffix(const Descriptor& message) {
  return replace_all(message.full_name(), ".", "_");
}

// Returns the first problem found as "<full name>: <reason>", checking each field in declaration
// order: groups, then map keys, then repeated numeric fields. Extensions are checked after all
// fields. Map values of any type pass. An empty string means nothing was found.
std::string unsupported(const Descriptor& message) {
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    if (field.type() == FieldDescriptor::TYPE_GROUP) return field.full_name() + ": groups";
    if (field.is_map()) {
      const FieldDescriptor& key = *field.message_type()->map_key();
      if (key.type() != FieldDescriptor::TYPE_STRING) {
        return field.full_name() + ": map keys other than string";
      }
    } else if (field.is_repeated() && !is_text(field) && !is_message(field)) {
      return field.full_name() + ": repeated numeric fields (packed encoding)";
    }
  }
  if (message.extension_range_count() > 0) return message.full_name() + ": extensions";
  return {};
}

// These signatures must match those printed by emit_definitions. Declaring them first lets each
// function call the functions of messages that are defined later.
void emit_declarations(Printer& p, const Descriptor& message) {
  p.Print(
      "std::size_t measure_$suffix$(const $type$& m, wire::Sizes& sizes);\n"
      "char* write_$suffix$(const $type$& m, char* p, wire::Sizes& sizes);\n"
      "bool merge_$suffix$(wire::Reader& r, $type$& m, const char* limit, int budget);\n",
      "suffix", function_suffix(message), "type", cpp_class(message));
}

void emit_definitions(Printer& p, const Descriptor& message) {
  // A message with no fields leaves its message parameter unnamed in all three functions, and its
  // merge loop only skips.
  const bool empty = message.field_count() == 0;
  const std::vector<Item> items = items_in_writing_order(message);
  const Vars vars{
      {"suffix", function_suffix(message)},
      {"type", cpp_class(message)},
      {"m", empty ? "" : " m"},
      {"sizes", uses_sizes(message) ? " sizes" : ""},
  };

  p.Print(vars, "std::size_t measure_$suffix$(const $type$&$m$, wire::Sizes&$sizes$) {\n");
  p.Indent();
  p.Print("std::size_t n = 0;\n");
  emit_in_writing_order(p, kMeasure, items);
  p.Print("return n;\n");
  p.Outdent();
  p.Print("}\n\n");

  p.Print(vars, "char* write_$suffix$(const $type$&$m$, char* p, wire::Sizes&$sizes$) {\n");
  p.Indent();
  emit_in_writing_order(p, kWrite, items);
  p.Print("return p;\n");
  p.Outdent();
  p.Print("}\n\n");

  // Reads keys while the reader is before limit, then returns leave_message(limit). A failed key
  // read returns false at once.
  p.Print(vars,
          "bool merge_$suffix$(wire::Reader& r, $type$&$m$, const char* limit, int budget) {\n"
          "  while (r.before(limit)) {\n"
          "    std::uint32_t number = 0;\n"
          "    wire::WireType type = wire::WireType::kVarint;\n"
          "    if (!r.read_key(number, type)) return false;\n");
  p.Indent();
  p.Indent();
  if (empty) {
    p.Print("if (!r.skip(number, type, budget)) return false;\n");
  } else {
    p.Print("switch (number) {\n");
    p.Indent();
    // Field numbers within a message are distinct, so the case labels cannot collide.
    for (int i = 0; i < message.field_count(); ++i) merge_case(p, *message.field(i));
    // Unknown numbers are skipped with the current budget, and a failed skip makes the whole merge
    // fail.
    p.Print("default:\n  if (!r.skip(number, type, budget)) return false;\n");
    p.Outdent();
    p.Print("}\n");
  }
  p.Outdent();
  p.Outdent();
  p.Print(
      "  }\n"
      "  return r.leave_message(limit);\n"
      "}\n\n");
}

}  // namespace vantor::gen::wire
