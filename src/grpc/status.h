// How a call to the user service ends: a gRPC status code with its message and metadata, and the
// result type of the client operations (a reply or a status; no exceptions on the call path).
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantor::grpc {

// The codes of the gRPC standard, by their standard names.
enum class StatusCode : std::uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Unavailable" for StatusCode::kUnavailable.
std::string_view status_code_name(StatusCode code) noexcept;

// gRPC metadata: HTTP/2 header entries in arrival order. Names are lower case on the wire; values
// of "-bin" entries stay in their Base64 wire form.
struct MetadataEntry {
  std::string name;
  std::string value;
  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

class Metadata {
 public:
  Metadata() = default;
  Metadata(std::initializer_list<MetadataEntry> entries) : entries_(entries) {}

  void add(std::string name, std::string value) {
    entries_.push_back({std::move(name), std::move(value)});
  }
  // Replaces every entry named `name` with one entry holding `value`.
  void set(std::string_view name, std::string value);
  // Removes every entry named `name`.
  void erase(std::string_view name);
  // The first entry named `name`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const noexcept;
  // Appends all entries of `other`.
  void append(const Metadata& other);

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<MetadataEntry> entries_;
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  Metadata metadata;     // the other entries of the header block that carried the status
  std::string details;   // "grpc-status-details-bin", Base64-decoded; no caller reads it
  // Made by this client because the call could not be made or completed (no channel, no
  // connection, a connection lost): the user service did not answer, so the status says nothing
  // about the request, whatever its code.
  bool unanswered = false;
  // Set on a refusal of this client's own that passes with time (no memory left for the reply):
  // the caller may ask again after this long.
  std::optional<std::chrono::seconds> retry_after;

  Status() = default;
  Status(StatusCode status_code, std::string status_message, Metadata status_metadata = {})
      : code(status_code), message(std::move(status_message)), metadata(std::move(status_metadata)) {}

  // A status of this client's own for a call that could not be made or completed.
  static Status transport_failure(StatusCode status_code, std::string status_message) {
    Status status(status_code, std::move(status_message));
    status.unanswered = true;
    return status;
  }

  [[nodiscard]] bool ok() const noexcept { return code == StatusCode::kOk; }
};

// "status: NotFound (5), message: \"no such team\"": the form start-up prints for a failed probe.
std::string debug_string(const Status& status);

// A reply or the status that ended the call. An error result never holds an Ok status.
template <class T>
class [[nodiscard]] Result {
 public:
  // Unknown "no result": only so that Result can travel where a default value is required
  // (co_spawn's completion on an exception).
  Result() : value_(std::in_place_index<1>, StatusCode::kUnknown, "no result") {}
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : value_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(value_).ok());
  }

  [[nodiscard]] bool ok() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Status& status() & { return std::get<1>(value_); }
  const Status& status() const& { return std::get<1>(value_); }
  Status&& status() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<T, Status> value_;
};

}  // namespace vantor::grpc
