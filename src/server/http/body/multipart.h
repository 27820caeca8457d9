// A streaming reader of multipart/form-data bodies: fed the body's bytes as they arrive, it calls
// its consumer for each part's head and for each run of the part's content, holding no more than
// one part head (bounded) and a few bytes that may begin a delimiter. Pure: no I/O, so that it can
// be tested with tables and fuzzed.
#pragma once

#include "server/http/body/delimiter_search.h"
#include "server/http/memory/body_budget.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantor::server::http::body::multipart {

// Refusals of a form before its body is read, and of its body; replies are plain text.
inline constexpr std::string_view kNoContentType = "Could not find Content-Type header";
inline constexpr std::string_view kBadContentType = "Could not parse Content-Type header";
inline constexpr std::string_view kNotFormData = "ContentTypeIncompatible";
inline constexpr std::string_view kNoBoundary = "Multipart boundary is not found";
inline constexpr std::string_view kNoDisposition =
    "Content-Disposition header was not found when parsing a \"form-data\" field";
inline constexpr std::string_view kNested = "Nested multipart is not supported";
inline constexpr std::string_view kIncomplete = "Multipart stream is incomplete";
inline constexpr std::string_view kBadPartHead = "Error during field parsing";
inline constexpr std::string_view kPayloadError = "Payload error";

// The bytes of one part's head (its header lines and the empty line) that the reader holds.
inline constexpr std::size_t kPartHeadLimit = 16 * 1024;

struct Refusal {
  unsigned status;
  std::string_view text;
};

// The boundary of a multipart/form-data Content-Type value (nullopt: no header), or the refusal.
std::variant<std::string, Refusal> form_boundary(std::optional<std::string_view> content_type);

struct PartHead {
  std::string name;
  std::optional<std::string> filename{};    // the "filename" parameter; not "filename*"
  std::optional<std::string> content_type{};  // the part's own Content-Type, as sent
};

// What stops a body.
enum class Error : std::uint8_t {
  none,
  no_disposition,  // no Content-Disposition of type form-data with a name
  nested,          // the part is itself multipart
  incomplete,      // the body ended before the closing delimiter
  bad_part_head,   // a header line that cannot be parsed, a file name that is not UTF-8, or a
                   // malformed delimiter line
  head_too_large,  // a part's head longer than kPartHeadLimit
  stopped,         // the consumer stopped the reading
};

// The reply text and status of an error (`stopped` is the consumer's to answer).
Refusal refusal_for(Error error);

// Receives a body's parts in order. A false return stops the reading (Error::stopped).
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual bool part_begin(const PartHead& head) = 0;
  virtual bool part_data(std::string_view bytes) = 0;
  virtual bool part_end() = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view boundary);

  // The next bytes of the body. After an error, every later call returns it again.
  Error feed(std::string_view bytes, Consumer& consumer);
  // The body has ended: Error::incomplete unless the closing delimiter has been read.
  Error finish();

  // Bytes the reader holds in memory now (its buffer of bytes not yet consumed): none while they
  // fit inside the buffer's own object.
  std::size_t memory_use() const { return memory::heap_bytes(pending_); }
  // Gives back the room that feeds needed beyond the bytes it holds, when that is more than
  // `slack` bytes: for a reader about to wait for more bytes.
  void release_room(std::size_t slack);
  // The steps of its searches so far: the delimiter's (see DelimiterSearch::steps), and the bytes
  // looked through for the end of a part head or of the blanks before it. Read by tests to see
  // that no search looks again at what an earlier feed brought.
  std::uint64_t search_steps() const { return search_.steps() + steps_; }

 private:
  enum class State : std::uint8_t { preamble, after_delimiter, head, content, epilogue };

  Error step(Consumer& consumer, bool& progressed);
  Error parse_head(std::string_view head, Consumer& consumer);
  Error fail(Error error) { return error_ = error; }

  DelimiterSearch search_;  // for CR LF "--" boundary
  std::string pending_;    // bytes not yet consumed
  std::size_t looked_ = 0;  // bytes at its front looked through in vain for a head's end or blanks' end
  std::uint64_t steps_ = 0;
  State state_ = State::preamble;
  Error error_ = Error::none;
};

}  // namespace vantor::server::http::body::multipart
