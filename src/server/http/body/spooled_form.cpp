#include "server/http/body/spooled_form.h"

#include "server/http/memory/body_budget.h"
#include "server/http/body/content_decoder.h"
#include "server/http/exchange.h"
#include "server/http/body/multipart.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <span>

namespace vantor::server::http::body {
namespace {

// The most bytes taken per read of the body: each read takes a piece as large as what has arrived,
// up to this, given back before the next bytes are awaited.
constexpr std::size_t kWirePiece = 64 * 1024;
// The decoded bytes are handed to the form reader in steps of at most this many: what decoding
// holds in memory beside the decoder's own window, however far the input inflates.
constexpr std::size_t kDecodedStep = 64 * 1024;
// A compressed form may decode to this many bytes beyond the content limit of its spooled parts
// (part heads, delimiters and the parts read past), and no more: its decoding costs time that its
// few bytes received do not, whereas an uncompressed form costs what it sends.
constexpr std::uint64_t kDecodedAllowance = 1024 * 1024;
// Decoding lets the worker's other connections run after this many decoded bytes, and goes on
// only while the client is still there.
constexpr std::size_t kDecodedWithoutBreak = 1024 * 1024;
// The room that the form reader's buffer may keep beyond its pending bytes (a part head at most)
// while the next bytes are awaited.
constexpr std::size_t kKeptReaderRoom = 4096;

Reply refuse(unsigned status, std::string_view text) { return Reply::text(status, std::string(text)); }

// A refusal that closes the connection: the rest of the body is not read.
Reply refuse_and_close(unsigned status, std::string_view text) {
  Reply reply = refuse(status, text);
  reply.close_connection = true;
  return reply;
}

// Spools the parts of one name and counts their bytes; any failure is kept as the reply to give.
class Spooler final : public multipart::Consumer {
 public:
  Spooler(std::string_view field, const FormLimits& limits, memory::SpoolBudget* budget)
      : field_(field), limits_(limits), budget_(budget) {}

  bool part_begin(const multipart::PartHead& head) override {
    if (parts_ == limits_.parts) return stop(refuse(400, multipart::kPayloadError));
    ++parts_;
    spooling_ = head.name == field_;
    if (!spooling_) return true;
    if (files_.size() == limits_.files) return stop(refuse(400, multipart::kPayloadError));
    memory::SpoolLease lease(budget_);
    if (!lease.take_file() || !lease.take_descriptor()) return stop(no_room());
    std::optional<TempFile> file = TempFile::create(std::move(lease));
    if (!file) return stop(field_error());
    files_.push_back(SpooledFile{std::move(*file), head.content_type, head.filename, 0});
    return true;
  }

  bool part_data(std::string_view bytes) override {
    if (!spooling_) return true;
    if (bytes.size() > limits_.total - total_) return stop(refuse(400, multipart::kPayloadError));
    total_ += bytes.size();
    SpooledFile& current = files_.back();
    switch (current.file.write(bytes)) {
      case SpoolOutcome::kOk: break;
      case SpoolOutcome::kNoRoom: return stop(no_room());
      case SpoolOutcome::kFailed: return stop(field_error());
    }
    current.size += bytes.size();
    return true;
  }

  bool part_end() override {
    if (spooling_) files_.back().file.close();
    spooling_ = false;
    return true;
  }

  std::optional<Reply> failure;
  std::vector<SpooledFile>& files() { return files_; }

 private:
  bool stop(Reply reply) {
    failure = std::move(reply);
    return false;
  }
  static Reply no_room() { return refuse_and_close(503, kNoRoomForForm); }
  Reply field_error() const {
    std::string text(kFieldErrorPrefix);
    text += field_;
    return Reply::text(500, std::move(text));
  }

  std::string_view field_;
  const FormLimits& limits_;
  memory::SpoolBudget* budget_;
  std::vector<SpooledFile> files_;
  std::uint64_t total_ = 0;
  std::size_t parts_ = 0;
  bool spooling_ = false;
};

// Feeds the reader; the refusal when the body is to be refused.
std::optional<Reply> feed(multipart::Reader& reader, std::string_view bytes, Spooler& spooler) {
  const multipart::Error error = reader.feed(bytes, spooler);
  if (error == multipart::Error::none) return std::nullopt;
  if (error == multipart::Error::stopped) return std::move(spooler.failure);
  const multipart::Refusal refusal = multipart::refusal_for(error);
  return refuse(refusal.status, refusal.text);
}

// The memory that reading one form holds (its buffers and the reader's pending bytes), kept within
// the process-wide body budget as it grows and given back as it shrinks. A decoder counts its own
// state and window against the same budget.
//
// While the client's next bytes are awaited, what it holds (its decoder's included) gives way to
// faster bodies when the budget is full; a form that the budget refuses makes room as slower
// holders give way for it: it asks for room for bytes that have come (a read piece, a decoded
// step, a part head), given back before it waits again, or held no more than a part head long.
class FormMemory {
 public:
  FormMemory(detail::Exchange& exchange, const std::string& piece, const BodyBytes& decoded,
             const multipart::Reader& reader, ContentDecoder* decoder)
      : lease_(exchange.body_budget, &exchange), waiting_(exchange, lease_, decoder), piece_(piece),
        decoded_(decoded), reader_(reader) {}

  // False when the budget cannot cover what the form holds now, nor room be made for it. Strings
  // count their heap memory only: empty, they hold none.
  bool fits() {
    return lease_.hold(memory::heap_bytes(piece_) + decoded_.capacity() + reader_.memory_use(),
                       memory::Need::kPassing);
  }

 private:
  memory::BodyBudgetLease lease_;
  const detail::HeldWhileWaiting waiting_;
  const std::string& piece_;
  const BodyBytes& decoded_;
  const multipart::Reader& reader_;
};

// 503 and the connection closes: reading the form would take the process past its body budget.
Reply out_of_budget() { return refuse_and_close(503, memory::kNoMemoryForPayload); }

// The refusal of a read of the body that failed (nullopt: it did not).
std::optional<Reply> read_refusal(const BodyRead& read) {
  if (read.error == BodyError::kNone) return std::nullopt;
  if (read.error == BodyError::kTooSlow) return refuse_and_close(408, kFormTooSlow);
  return refuse(400, multipart::kPayloadError);
}

// The refusal of a form whose decoding failed (nullopt: it did not).
std::optional<Reply> decoding_refusal(DecodeOutcome outcome) {
  switch (outcome) {
    case DecodeOutcome::kOk: return std::nullopt;
    case DecodeOutcome::kNoMemory: return out_of_budget();
    // Coded bytes that run further ahead of what they decode to than any encoder's: what follows
    // is not read away.
    case DecodeOutcome::kTooSparse: return refuse_and_close(400, multipart::kPayloadError);
    case DecodeOutcome::kCorrupt:
    case DecodeOutcome::kTooLarge:
    case DecodeOutcome::kTooDense: break;
  }
  return refuse(400, multipart::kPayloadError);
}

// A compressed form's decoding: its decoder, the step it hands on, and what it has decoded.
struct Decoding {
  ContentDecoder& decoder;
  BodyBytes& step;
  std::uint64_t most;  // decoded bytes allowed in all
  std::uint64_t total = 0;
  std::size_t since_break = 0;  // decoded since the worker's other connections last ran
};

// Decodes `coded` step by step into the reader; the decoder refuses steps that inflate too far.
// A client that has left is noticed at the next break, and its form refused (to no one) rather
// than decoded on.
boost::asio::awaitable<std::optional<Reply>> feed_decoded(Request& request, Decoding& decoding, std::string_view coded,
                                                          multipart::Reader& reader, Spooler& spooler,
                                                          FormMemory& memory) {
  BodyBytes& decoded = decoding.step;
  for (bool more = !coded.empty(); more;) {
    if (decoding.since_break >= kDecodedWithoutBreak) {
      decoding.since_break = 0;
      const auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      if (request.exchange().body->client_left()) co_return refuse_and_close(400, multipart::kPayloadError);
    }
    decoded.clear();
    const std::size_t left = coded.size();
    if (std::optional<Reply> refused = decoding_refusal(decoding.decoder.decode_step(coded, decoded, kDecodedStep))) {
      co_return refused;
    }
    decoding.total += decoded.size();
    decoding.since_break += decoded.size();
    if (decoding.total > decoding.most) co_return refuse(400, multipart::kPayloadError);
    // A step that neither takes input nor gives output would never end.
    if (decoded.empty() && !coded.empty() && coded.size() == left) co_return refuse(400, multipart::kPayloadError);
    if (!memory.fits()) co_return out_of_budget();
    if (std::optional<Reply> refused = feed(reader, decoded.view(), spooler)) co_return refused;
    more = !coded.empty() || decoded.size() == kDecodedStep;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::variant<std::vector<SpooledFile>, Reply>> read_spooled_form(Request& request,
                                                                                       std::string_view field,
                                                                                       FormLimits limits) {
  std::variant<std::string, multipart::Refusal> boundary = multipart::form_boundary(request.header("content-type"));
  if (const auto* refusal = std::get_if<multipart::Refusal>(&boundary)) {
    co_return refuse(refusal->status, refusal->text);
  }
  // A form is spooled to disk, not held in memory, so it has no whole-body deadline; but it must
  // keep a minimum rate, or a trickle would hold its files and descriptors for ever (from here on
  // its pace is counted: its decoder's state may ask for room with it).
  detail::Exchange& exchange = request.exchange();
  exchange.body_rate.enforce(exchange.spooled_rate);
  // An unknown coding is read as it is, as for JSON bodies.
  std::unique_ptr<ContentDecoder> decoder;
  if (const auto coding = request.header("content-encoding")) {
    decoder = make_content_decoder(*coding, exchange.body_budget, exchange.coded_slack, &exchange);
  }
  multipart::Reader reader(std::get<std::string>(boundary));
  Spooler spooler(field, limits, exchange.spool_budget);
  std::string piece;
  BodyBytes decoded;
  FormMemory memory(exchange, piece, decoded, reader, decoder.get());
  std::optional<Decoding> decoding;
  if (decoder) decoding.emplace(Decoding{*decoder, decoded, limits.total + kDecodedAllowance});
  while (!request.body_complete()) {
    // Nothing is taken for bytes that have not come: the piece is as large as what has arrived.
    const BodyRead arrived = co_await request.await_body();
    if (std::optional<Reply> refused = read_refusal(arrived)) co_return std::move(*refused);
    if (arrived.size == 0) break;
    piece.reserve(std::min(arrived.size, kWirePiece));
    if (!memory.fits()) co_return out_of_budget();
    piece.resize(std::min(arrived.size, kWirePiece));
    const BodyRead got = co_await request.read_body(piece);
    if (std::optional<Reply> refused = read_refusal(got)) co_return std::move(*refused);
    if (got.size == 0) break;
    const std::string_view bytes(piece.data(), got.size);
    std::optional<Reply> refused;
    if (decoding) {
      refused = co_await feed_decoded(request, *decoding, bytes, reader, spooler, memory);
    } else {
      refused = feed(reader, bytes, spooler);
    }
    if (refused) co_return std::move(*refused);
    // Waiting for the next bytes holds no piece nor decoded step, and the reader little room
    // beyond its pending bytes.
    std::string().swap(piece);
    decoded.clear();
    decoded.shrink_to_fit();
    reader.release_room(kKeptReaderRoom);
    if (!memory.fits()) co_return out_of_budget();
  }
  if (decoding) {
    // Every step has been read out already: what finishing adds is at most the end of the stream.
    decoded.clear();
    if (std::optional<Reply> refused = decoding_refusal(decoder->finish(decoded, kDecodedStep))) {
      co_return std::move(*refused);
    }
    decoding->total += decoded.size();
    if (decoding->total > decoding->most) co_return refuse(400, multipart::kPayloadError);
    if (std::optional<Reply> refused = feed(reader, decoded.view(), spooler)) co_return std::move(*refused);
  }
  if (const multipart::Error error = reader.finish(); error != multipart::Error::none) {
    const multipart::Refusal refusal = multipart::refusal_for(error);
    co_return refuse(refusal.status, refusal.text);
  }
  co_return std::move(spooler.files());
}

}  // namespace vantor::server::http::body
