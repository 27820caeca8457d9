// The JSON request body as a handler parameter: Json<T> is extracted by reading the whole body
// (decompressed, within the size limit) and reading it as T. Every refusal is a plain-text reply
// given before the handler runs.
//
//   boost::asio::awaitable<HandlerResult> post(const AppState&, http::body::Json<SubmittedTeamWrapper>,
//                                              http::Request&);
//
// T needs a JSON reader found by ADL: bool read_json(codec::json::Reader&, T&).
#pragma once

#include "codec/json_reader.h"
#include "codec/json_record.h"
#include "server/http/memory/body_budget.h"
#include "server/http/body/body_bytes.h"
#include "server/http/extract/handler.h"
#include "server/http/body/media_type.h"
#include "server/http/reply.h"
#include "server/http/request.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantor::server::http::body {

// At most this many bytes of body after content decoding.
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;
// A compressed body may decode to nothing at all (empty gzip members, skippable zstd frames), so
// the bytes received are bounded too: by the same limit, which a declared length already meets.
inline constexpr std::size_t kJsonWireLimit = kJsonBodyLimit;

inline constexpr std::string_view kContentTypeError = "Content type error";
inline constexpr std::string_view kReadingPayloadPrefix = "Error that occur during reading payload: ";
inline constexpr std::string_view kCannotDecodeContentEncoding = "can not decode content-encoding";
inline constexpr std::string_view kPayloadReachedSizeLimit = "payload reached size limit";

// "JSON payload (N bytes) is larger than allowed (limit: 2097152 bytes)."
std::string declared_length_too_large(std::uint64_t length);
// "JSON payload has exceeded limit (2097152 bytes)."
std::string payload_exceeded_limit();

// Reads the request's body for a JSON extractor: the content type, the declared and the decoded
// length, the transfer and the content coding are checked in that order. The body, or the reply
// that refuses it.
boost::asio::awaitable<std::variant<BodyBytes, Reply>> read_json_body(Request& request);

// 400 "Json deserialize error: " + the reader's text.
Reply deserialize_error(const codec::json::ReadError& error);

// A body's text and the document read from it hold at most this part of the body budget together
// (8 MiB of 64 MiB): a document of tiny values builds many times the bytes of its text (a 2 MB
// body of a million zeros in a Struct list, 50 MB), and no one request may take the budget from
// the others. A decoder's state and window are not in it (a gzip or deflate window is 32 KiB, and
// a brotli or zstd body is decoded into its own bytes, which serve as its window): they are gone
// before the document is read.
inline constexpr std::size_t kDocumentBudgetShare = 8;

// The document read from a body counts against the body budget while it lives, on the request's
// lease: as it is built, beside the body's text; once read, alone (the text is gone by then).
// Past the request's share the read stops with "document memory limit exceeded", and the request
// is refused as a document that does not read is (400). Past the budget it stops too, and the
// request is refused as a body past it is (503, close).
class DocumentMemory final : public codec::json::MemoryAccount {
 public:
  explicit DocumentMemory(Request& request);
  DocumentMemory(const DocumentMemory&) = delete;
  DocumentMemory& operator=(const DocumentMemory&) = delete;

  bool grant(std::size_t total) override;
  std::string_view refusal_text() const override;
  // The body's text is gone: the lease holds the document alone.
  void text_released();
  // The reply for a read that the budget stopped, or nullopt when it did not.
  std::optional<Reply> refusal() const;

 private:
  enum class Refused : std::uint8_t { kNo, kShare, kBudget };

  memory::BodyBudgetLease& lease_;
  std::size_t text_;  // what the lease held for the text
  std::size_t most_;  // what the text and the document may hold together
  std::size_t document_ = 0;
  Refused refused_ = Refused::kNo;
};

template <class T>
struct Json {
  T value;
};

}  // namespace vantor::server::http::body

namespace vantor::server::http::extract {

template <codec::json::JsonReadable T>
struct FromRequest<body::Json<T>> {
  static boost::asio::awaitable<Extracted<body::Json<T>>> extract(Request& request) {
    auto text = co_await body::read_json_body(request);
    if (auto* refused = std::get_if<Reply>(&text)) co_return std::move(*refused);
    body::BodyBytes& bytes = std::get<body::BodyBytes>(text);
    body::Json<T> document{};
    body::DocumentMemory memory(request);
    if (auto error = codec::json::read_document(bytes.view(), document.value, &memory)) {
      if (auto refusal = memory.refusal()) co_return std::move(*refusal);
      co_return body::deserialize_error(*error);
    }
    bytes.release();
    memory.text_released();
    co_return document;
  }
};

}  // namespace vantor::server::http::extract
