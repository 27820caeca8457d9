/*
 * Names status codes, edits an ordered list of metadata entries, and renders a status as one
 * printable line. Metadata keeps arrival order and allows repeated names: set() and erase() act on
 * every entry of a name, find() sees only the first, and append() keeps duplicates.
 */
#include "grpc/status.h"

#include <algorithm>
#include <array>

namespace vantor::grpc {

std::string_view status_code_name(StatusCode code) noexcept {
  // One name per code value 0 to 16, in enum order, so the code's value indexes it directly:
  // kNotFound, value 5, gives "NotFound".
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",           "Cancelled",         "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",      "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",      "DataLoss",
      "Unauthenticated"};
  const auto index = static_cast<std::size_t>(code);
  // Any value past 16 reads as "Unknown" instead of indexing past the table.
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

void Metadata::set(std::string_view name, std::string value) {
  erase(name);
  // The new entry goes to the end of the list, not to where the old one stood.
  entries_.push_back({std::string(name), std::move(value)});
}

void Metadata::erase(std::string_view name) {
  std::erase_if(entries_, [name](const MetadataEntry& entry) { return entry.name == name; });
}

const std::string* Metadata::find(std::string_view name) const noexcept {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [name](const MetadataEntry& entry) { return entry.name == name; });
  return it == entries_.end() ? nullptr : &it->value;
}

void Metadata::append(const Metadata& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::string debug_string(const Status& status) {
  std::string out = "status: ";
  out += status_code_name(status.code);
  out += " (";
  out += std::to_string(static_cast<int>(status.code));
  out += "), message: \"";
  // The message comes from the user service: control bytes are escaped so that it cannot forge
  // lines in the log or on a terminal.
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (const char c : status.message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      // High nibble, then low nibble: a newline, 0x0a, becomes \x0a. Bytes from 0x80 up are not
      // matched by any branch above and are copied unchanged.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace vantor::grpc
