#include "server/http/json_body.h"

#include "codec/ascii.h"
#include "server/http/body_budget.h"
#include "server/http/content_decoder.h"
#include "server/http/exchange.h"

#include <algorithm>
#include <memory>
#include <span>

namespace vantor::server::http {
namespace {

// Bytes received per read when the body has to be decoded.
constexpr std::size_t kWirePiece = 16 * 1024;
// The first allocation for a body of unknown length.
constexpr std::size_t kFirstPiece = 8 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The run of token characters at the start of `text`, removed from it.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text::is_token_char(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// A quoted string at the start of `text` (opening quote included), removed from it.
bool take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == text.size()) return false;
      const auto escaped = static_cast<unsigned char>(text[i]);
      if (escaped < 0x20 && escaped != '\t') return false;
      if (escaped == 0x7f) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return false;
}

// *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) up to the end of the text.
bool valid_parameters(std::string_view text) {
  for (;;) {
    skip_blanks(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    skip_blanks(text);
    if (text.empty() || text.front() == ';') continue;
    if (take_token(text).empty()) return false;
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      if (!take_quoted(text)) return false;
    } else if (take_token(text).empty()) {
      return false;
    }
  }
}

Reply reading_error(std::string_view description) {
  std::string text(kReadingPayloadPrefix);
  text += description;
  return Reply::text(400, std::move(text));
}

// A body that stopped early: a client too slow for the whole-body limit gets 408, the others 400.
// Either way the rest of the body is not waited for.
Reply read_failed(BodyError error) {
  Reply reply = reading_error(describe(error));
  if (error == BodyError::kTooSlow) reply.status = 408;
  reply.close_connection = true;
  return reply;
}

// Every body in memory draws on one budget; past it the request is refused rather than the
// process grown.
Reply out_of_budget() {
  std::string text(kReadingPayloadPrefix);
  text += kNoMemoryForPayload;
  Reply reply = Reply::text(503, std::move(text));
  reply.close_connection = true;
  return reply;
}

Reply wire_limit_reached() {
  std::string text(kReadingPayloadPrefix);
  text += kPayloadReachedSizeLimit;
  return Reply::text(413, std::move(text));
}

Reply exceeded_limit() { return Reply::text(413, payload_exceeded_limit()); }

using BodyOrReply = std::variant<std::string, Reply>;

// An unencoded body goes straight into the string that the reader gets. The string grows with
// the bytes received, never ahead of them to a declared length: a client that declares 2 MiB and
// sends nothing holds nothing.
boost::asio::awaitable<BodyOrReply> read_plain(Request& request, BodyBudgetLease& lease) {
  std::string body;
  const auto declared = request.content_length();
  const std::size_t most = declared ? static_cast<std::size_t>(*declared) : kJsonBodyLimit + 1;
  std::size_t size = 0;
  while (!request.body_complete()) {
    if (size == body.size()) {
      if (size > kJsonBodyLimit) co_return exceeded_limit();
      const std::size_t grown = std::min(std::max(2 * size, kFirstPiece), std::max(most, kFirstPiece));
      if (!lease.cover(grown)) co_return out_of_budget();
      body.resize(grown);
    }
    const BodyRead got =
        co_await request.read_body(std::span<char>(body.data() + size, body.size() - size));
    if (got.error != BodyError::kNone) co_return read_failed(got.error);
    if (got.size == 0) break;
    size += got.size;
  }
  if (size > kJsonBodyLimit) co_return exceeded_limit();
  body.resize(size);
  co_return body;
}

// The decoded bytes count against the budget as they come: a small compressed body may stand for
// megabytes.
boost::asio::awaitable<BodyOrReply> read_decoded(Request& request, ContentDecoder& decoder,
                                                 BodyBudgetLease& lease) {
  std::string body;
  if (!lease.cover(kWirePiece)) co_return out_of_budget();
  std::string piece(kWirePiece, '\0');
  std::size_t received = 0;
  while (!request.body_complete()) {
    const BodyRead got = co_await request.read_body(piece);
    if (got.error != BodyError::kNone) co_return read_failed(got.error);
    if (got.size == 0) break;
    switch (decoder.decode(std::string_view(piece.data(), got.size), body, kJsonBodyLimit)) {
      case DecodeOutcome::kOk: break;
      case DecodeOutcome::kCorrupt: co_return reading_error(kCannotDecodeContentEncoding);
      case DecodeOutcome::kTooLarge: co_return exceeded_limit();
    }
    if (!lease.cover(kWirePiece + body.capacity() + decoder.memory_use())) co_return out_of_budget();
    received += got.size;
    if (received > kJsonWireLimit) co_return wire_limit_reached();
  }
  switch (decoder.finish(body, kJsonBodyLimit)) {
    case DecodeOutcome::kOk: break;
    case DecodeOutcome::kCorrupt: co_return reading_error(kCannotDecodeContentEncoding);
    case DecodeOutcome::kTooLarge: co_return exceeded_limit();
  }
  co_return body;
}

}  // namespace

std::string declared_length_too_large(std::uint64_t length) {
  return "JSON payload (" + std::to_string(length) + " bytes) is larger than allowed (limit: " +
         std::to_string(kJsonBodyLimit) + " bytes).";
}

std::string payload_exceeded_limit() {
  return "JSON payload has exceeded limit (" + std::to_string(kJsonBodyLimit) + " bytes).";
}

bool is_json_media_type(std::string_view text) {
  skip_blanks(text);
  if (take_token(text).empty()) return false;
  if (text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  const std::string_view subtype = take_token(text);
  if (subtype.empty() || !valid_parameters(text)) return false;
  constexpr std::string_view kSuffix = "+json";
  return text::iequals(subtype, "json") ||
         (subtype.size() >= kSuffix.size() &&
          text::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

boost::asio::awaitable<BodyOrReply> read_json_body(Request& request) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_media_type(*content_type)) {
    co_return Reply::text(400, std::string(kContentTypeError));
  }
  if (const auto declared = request.content_length(); declared && *declared > kJsonBodyLimit) {
    co_return Reply::text(413, declared_length_too_large(*declared));
  }
  // An unknown coding is read as it is: the JSON reader then says what is wrong with it.
  std::unique_ptr<ContentDecoder> decoder;
  if (const auto coding = request.header("content-encoding")) decoder = make_content_decoder(*coding);
  // A body read into memory must arrive whole within its time, not merely keep trickling.
  detail::Exchange& exchange = request.exchange();
  exchange.whole_body_limited = true;
  BodyBudgetLease lease(exchange.body_budget);
  if (decoder) co_return co_await read_decoded(request, *decoder, lease);
  co_return co_await read_plain(request, lease);
}

Reply deserialize_error(const protocol::json::ReadError& error) {
  std::string text(protocol::json::kDeserializeErrorPrefix);
  text += error.text();
  return Reply::text(400, std::move(text));
}

}  // namespace vantor::server::http
