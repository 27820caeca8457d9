#include "server/http/body/json_body.h"

#include "server/http/memory/body_budget.h"
#include "server/http/memory/body_storage.h"
#include "server/http/body/content_decoder.h"
#include "server/http/exchange.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>

namespace vantor::server::http::body {
namespace {

// The most coded bytes held at once by a body that has to be decoded: each read takes a piece as
// large as what has arrived, up to this, given back once it is decoded.
constexpr std::size_t kWirePiece = 16 * 1024;
// A plain body begins in a heap block as large as what has arrived (a smaller declared body gets
// just its own length: most bodies are a few hundred bytes, and come with their head), grown with
// the bytes up to this; past it, the body moves to its room.
constexpr std::size_t kFirstPiece = 8 * 1024;
// The most that one read of a plain body takes into its room (whose pages it may reach are
// counted before the read): the connection's buffer takes no more from the socket at once.
constexpr std::size_t kReadPiece = 64 * 1024;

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

// Every body in memory, and every document read from one, draws on one budget; past it the
// request is refused rather than the process grown.
Reply out_of_budget() {
  std::string text(kReadingPayloadPrefix);
  text += memory::kNoMemoryForPayload;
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

// The refusal of a body whose decoding failed (nullopt: it did not).
std::optional<Reply> decoding_refusal(DecodeOutcome outcome) {
  switch (outcome) {
    case DecodeOutcome::kOk: return std::nullopt;
    // A body packed further than deflate can is not decoded on: as for one that is no valid data
    // of its coding, its decoder refuses it.
    case DecodeOutcome::kCorrupt:
    case DecodeOutcome::kTooDense: return reading_error(kCannotDecodeContentEncoding);
    // Nor one whose coded bytes run further ahead of what they decode to than any encoder's, and
    // what follows, more of the same, is not read away.
    case DecodeOutcome::kTooSparse: {
      Reply reply = reading_error(kCannotDecodeContentEncoding);
      reply.close_connection = true;
      return reply;
    }
    case DecodeOutcome::kTooLarge: return exceeded_limit();
    case DecodeOutcome::kNoMemory: return out_of_budget();
  }
  return std::nullopt;
}

using BodyOrReply = std::variant<BodyBytes, Reply>;

// Room for a body past its first piece: a region reserved for the whole limit (and the byte past
// it that tells a body over the limit), one of those its worker keeps, so that a large body is
// neither copied as it grows nor written into pages fresh from the kernel. On the heap when no
// region can be mapped.
BodyBytes room_for_body(detail::Exchange& exchange) {
  memory::BodyStorage* storage = exchange.body_storage;
  memory::BodyRegion region =
      storage != nullptr ? storage->take(kJsonBodyLimit + 1) : memory::BodyRegion::map(kJsonBodyLimit + 1);
  if (!region) return BodyBytes();  // on the heap, then
  return BodyBytes(std::move(region), storage);
}

// Room in `body` for its next read, `wanted` bytes in all (more than it holds, within `most`),
// counted by `lease` before it is taken: the bytes the read may take, or 0 when the budget cannot
// cover them. The body grows in a heap block with the bytes that have arrived, up to kFirstPiece;
// past that, it moves to its room, taken only then, and holds the pages that its bytes reach
// (where no room can be mapped, it grows on the heap as a string would).
std::size_t room_for_read(detail::Exchange& exchange, BodyBytes& body, memory::BodyBudgetLease& lease,
                          std::size_t wanted, std::size_t most) {
  const std::size_t size = body.size();
  if (!body.stays_put(kJsonBodyLimit + 1)) {
    if (wanted <= kFirstPiece) {
      if (wanted > body.capacity()) {
        const std::size_t grown = std::min({memory::room_for_arrived(body.capacity(), wanted), most, kFirstPiece});
        if (!lease.cover(grown)) return 0;
        body.reserve(grown);
      }
      return body.capacity() - size;
    }
    if (size <= kFirstPiece) {
      BodyBytes in_room = room_for_body(exchange);
      if (in_room.stays_put(kJsonBodyLimit + 1)) {
        in_room.append(body.view());
        body = std::move(in_room);
      }
    }
  }
  if (body.stays_put(kJsonBodyLimit + 1)) {
    const std::size_t reach = std::min(memory::BodyRegion::whole_pages(wanted), most);
    // When others give way for it, it keeps what they free up to its length while its bytes keep
    // coming (see read_plain).
    if (!lease.cover(memory::BodyRegion::whole_pages(reach), memory::Need::kHeld, memory::BodyRegion::whole_pages(most))) {
      return 0;
    }
    return reach - size;
  }
  if (wanted > body.capacity()) {
    const std::size_t grown = std::min(std::max(wanted, 2 * body.capacity()), most);
    if (!lease.cover(grown)) return 0;
    body.reserve(grown);
  }
  return body.capacity() - size;
}

// An unencoded body goes straight into the bytes that the reader gets. They grow with the bytes
// that have arrived, never ahead of them to a declared length: a client that declares 2 MiB holds
// nothing until its bytes come, and then what they take (see room_for_read), so that clients whose
// bodies have not arrived hold none of the budget nor of their worker's room. The refusal, or
// nullopt once `body` holds the whole body.
boost::asio::awaitable<std::optional<Reply>> read_plain(Request& request, BodyBytes& body,
                                                        memory::BodyBudgetLease& lease) {
  const auto declared = request.content_length();
  const std::size_t most = declared ? static_cast<std::size_t>(*declared) : kJsonBodyLimit + 1;
  while (!request.body_complete()) {
    // What it keeps beyond its bytes of the room made for it, it keeps while they come one read
    // after another: waiting for its client, it holds what they take, as every body does.
    const detail::BodySource* source = request.exchange().body;
    if (lease.held() > body.held() && source != nullptr && source->waiting() == 0) lease.hold(body.held());
    const BodyRead arrived = co_await request.await_body();
    if (arrived.error != BodyError::kNone) co_return read_failed(arrived.error);
    if (arrived.size == 0) break;
    const std::size_t size = body.size();
    if (size > kJsonBodyLimit) co_return exceeded_limit();
    const std::size_t wanted = std::min(size + std::min(arrived.size, kReadPiece), most);
    // Room the budget lacks is made as slower holders give way (see memory/holders.h).
    const std::size_t room = room_for_read(request.exchange(), body, lease, wanted, most);
    if (room == 0) co_return out_of_budget();
    // Each read lands after the bytes so far, and is taken in at once (so that its pages are
    // counted as written, whatever ends the body).
    const std::span<char> into = body.spare(room);
    const BodyRead got = co_await request.read_body(into);
    if (got.error != BodyError::kNone) co_return read_failed(got.error);
    if (got.size == 0) break;
    body.resize(size + got.size);
  }
  if (body.size() > kJsonBodyLimit) co_return exceeded_limit();
  co_return std::nullopt;
}

// The decoded bytes count against the budget before they come: a small compressed body may stand
// for megabytes. (The decoder counts its own state and window.) Nothing is taken before the first
// coded bytes are in: then the room for the decoded bytes (one that the worker keeps, so that a
// burst of small bodies, each decoded as it comes, decodes into the room the worker keeps instead
// of mapping fresh room for each), and for each read a piece as large as what has arrived. While
// the next bytes are awaited, the body holds the whole pages its decoded bytes reach (they stay
// resident however few of their bytes are written) and no more; the room its decoding grows is
// counted in whole pages too. The refusal, or nullopt once `body` holds the whole body.
boost::asio::awaitable<std::optional<Reply>> read_decoded(Request& request, ContentDecoder& decoder, BodyBytes& body,
                                                          memory::BodyBudgetLease& lease) {
  std::size_t piece_size = 0;
  const ContentDecoder::Grow grow = [&lease, &piece_size, &body](std::size_t capacity) {
    return lease.cover(piece_size + body.held_at(capacity));
  };
  std::size_t received = 0;
  while (!request.body_complete()) {
    body.settle();
    lease.hold(body.held());
    const BodyRead arrived = co_await request.await_body();
    if (arrived.error != BodyError::kNone) co_return read_failed(arrived.error);
    if (arrived.size == 0) break;
    piece_size = std::min(arrived.size, kWirePiece);
    // The piece is given back before the next bytes are awaited, but what it decodes to is held:
    // room for it is asked as for the body's growth.
    if (!lease.cover(piece_size + body.held())) co_return out_of_budget();
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    const std::span<char> room(piece.get(), piece_size);
    const BodyRead got = co_await request.read_body(room);
    if (got.error != BodyError::kNone) co_return read_failed(got.error);
    if (got.size == 0) break;
    if (received == 0) body = room_for_body(request.exchange());
    if (auto refused = decoding_refusal(decoder.decode(std::string_view(piece.get(), got.size), body,
                                                         kJsonBodyLimit, grow))) {
      co_return std::move(*refused);
    }
    received += got.size;
    if (received > kJsonWireLimit) co_return wire_limit_reached();
  }
  piece_size = 0;
  if (auto refused = decoding_refusal(decoder.finish(body, kJsonBodyLimit))) co_return std::move(*refused);
  if (!lease.cover(body.capacity())) co_return out_of_budget();
  co_return std::nullopt;
}

}  // namespace

std::string declared_length_too_large(std::uint64_t length) {
  return "JSON payload (" + std::to_string(length) + " bytes) is larger than allowed (limit: " +
         std::to_string(kJsonBodyLimit) + " bytes).";
}

std::string payload_exceeded_limit() {
  return "JSON payload has exceeded limit (" + std::to_string(kJsonBodyLimit) + " bytes).";
}

boost::asio::awaitable<BodyOrReply> read_json_body(Request& request) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_media_type(*content_type)) {
    co_return Reply::text(400, std::string(kContentTypeError));
  }
  if (const auto declared = request.content_length(); declared && *declared > kJsonBodyLimit) {
    co_return Reply::text(413, declared_length_too_large(*declared));
  }
  // A body read into memory must arrive whole within its time, and keep its pace meanwhile (from
  // here on its pace is counted: its decoder's state may ask for room with it).
  detail::Exchange& exchange = request.exchange();
  exchange.whole_body_limited = true;
  exchange.body_rate.enforce(exchange.held_rate);
  // An unknown coding is read as it is: the JSON reader then says what is wrong with it.
  std::unique_ptr<ContentDecoder> decoder;
  if (const auto coding = request.header("content-encoding")) {
    decoder = make_content_decoder(*coding, exchange.body_budget, exchange.coded_slack, &exchange);
  }
  // The lease outlives this read: the body, and then the document read from it, stay with the
  // request until its handler has finished. What it holds from here on is the body's buffer,
  // which gives way to faster bodies while the client's bytes are awaited, with its decoder's
  // state and window.
  memory::BodyBudgetLease& lease = exchange.body_lease();
  const detail::HeldWhileWaiting waiting(exchange, lease, decoder.get());
  BodyBytes body;
  std::optional<Reply> refused;
  if (decoder) {
    auto reading = read_decoded(request, *decoder, body, lease);
    refused = co_await std::move(reading);
  } else {
    auto reading = read_plain(request, body, lease);
    refused = co_await std::move(reading);
  }
  if (refused) {
    body.release();
    lease.release();
    co_return std::move(*refused);
  }
  // A body in a region holds only the pages its bytes (and its decoder past them) reached, however
  // far its room was grown.
  lease.hold(body.held());
  co_return std::move(body);
}

DocumentMemory::DocumentMemory(Request& request)
    : lease_(request.exchange().body_lease()),
      text_(lease_.held()),
      most_(request.exchange().body_budget != nullptr
                ? static_cast<std::size_t>(request.exchange().body_budget->whole() / kDocumentBudgetShare)
                : std::numeric_limits<std::size_t>::max()) {}

bool DocumentMemory::grant(std::size_t total) {
  // The last grant asked for decides.
  if (total > most_ - std::min(most_, text_)) {
    refused_ = Refused::kShare;
  } else if (!lease_.cover(text_ + total)) {
    refused_ = Refused::kBudget;
  } else {
    refused_ = Refused::kNo;
    document_ = total;
  }
  return refused_ == Refused::kNo;
}

std::string_view DocumentMemory::refusal_text() const {
  return refused_ == Refused::kShare ? codec::json::kDocumentMemoryLimitExceeded : codec::json::kNoMemoryForDocument;
}

void DocumentMemory::text_released() { lease_.hold(document_); }

std::optional<Reply> DocumentMemory::refusal() const {
  if (refused_ != Refused::kBudget) return std::nullopt;
  return out_of_budget();
}

Reply deserialize_error(const codec::json::ReadError& error) {
  std::string text(codec::json::kDeserializeErrorPrefix);
  text += error.text();
  return Reply::text(400, std::move(text));
}

}  // namespace vantor::server::http::body
