// The connection's side of one request, behind http::Request. Only the HTTP layer includes this
// (it brings in Beast).
#pragma once

#include "replies/reply_room.h"
#include "server/http/app.h"
#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"
#include "server/http/body_rate.h"
#include "server/http/coded_slack.h"
#include "server/http/request.h"
#include "server/http/router.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantor::server::http {
namespace memory {
class BodyStorage;
struct SpoolBudget;
}  // namespace memory
}

namespace vantor::server::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Where the body's bytes come from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::span<char> into) = 0;
  // Waits until bytes are there to be read, and says how many (0: the body has ended).
  virtual boost::asio::awaitable<BodyRead> arrival() = 0;
  // The body's bytes that have come and wait to be read (framing included): in the server's buffer
  // and in the socket's.
  virtual std::size_t waiting() const { return 0; }
  // Whether the client has closed the connection or shut its sending side, with what it sent
  // perhaps still to be read: a reader that spends long on bytes already received (decoding them)
  // asks between steps, so as not to go on for a client that has gone.
  virtual bool client_left() { return false; }
};

struct Exchange final : memory::BodyRoom {
  RequestParser* parser = nullptr;  // the head has been read
  std::string_view path;
  std::optional<std::string_view> query;
  std::string_view match_path;  // the path as the router matched it (see router.h); captures point into it
  Captures captures;
  const App* app = nullptr;
  BodySource* body = nullptr;
  // Bodies read into memory: the process-wide budget their buffers draw on (none: unlimited), and
  // the time by which the whole body must have arrived once a reader asks for that limit.
  memory::BodyBudget* body_budget = nullptr;
  // What the body holds of the budget. A JSON body is still held while the handler runs, so the
  // lease is the request's: the connection ends it once the handler has finished.
  std::optional<memory::BodyBudgetLease> body_memory;
  // What the body's reader holds of the budget while it waits for the client's next bytes (a JSON
  // body's lease, an upload form's) and its decoder's memory (none without one), set by the reader
  // for as long as it reads: the connection then waits among its worker's holders, which give way
  // to faster bodies when the budget is full.
  memory::BodyBudgetLease* held_while_waiting = nullptr;
  memory::HeldBudget* decoder_while_waiting = nullptr;
  // The holders of the worker that serves the request, among which room is made for its body when
  // the budget refuses it (none: it is refused).
  memory::Holders* holders = nullptr;
  std::chrono::steady_clock::time_point whole_body_deadline = std::chrono::steady_clock::time_point::max();
  // The room that the worker keeps for the bodies it reads into memory (none: each body maps its own).
  memory::BodyStorage* body_storage = nullptr;
  bool whole_body_limited = false;
  // The pace the body must keep, counted from the end of its head, once its reader enforces a
  // rule: that of a body held in memory (which an upgraded connection's frames keep too), or that
  // of a form spooled to disk.
  BodyRate body_rate;
  // When the body's bytes not yet read had come: the end of the read that brought them, or of the
  // head when they came with it. A body that asks for room is as fast as its bytes came, not as
  // the server was to read them (a handler may first check its credentials).
  std::chrono::steady_clock::time_point bytes_came;
  MinimumRate held_rate;
  MinimumRate spooled_rate;
  // Bodies spooled to disk (upload forms): the process-wide budget of their files.
  memory::SpoolBudget* spool_budget = nullptr;
  // How far a coded body's bytes may run ahead of what they decode to (none: no limit).
  CodedSlack coded_slack;
  // What the reply holds of the reply budget: the room of the user service's messages it is
  // rendered from, which the application's calls add to it, and then the reply itself while it
  // waits for its client. Given back as its write ends.
  replies::ReplyRoom reply_room;

  // Splits the target into path and query.
  void split_target();

  // The request's lease, made in its first use: room is made for it when the budget is full.
  memory::BodyBudgetLease& body_lease() {
    if (!body_memory) body_memory.emplace(body_budget, this);
    return *body_memory;
  }

  // What the client still has to send of the body beyond `pending` bytes that have come, in the
  // unit of what the body holds (memory::kLengthUnknown: not known): not known for a body without
  // a length, nor for one with a content coding, whose bytes stand for any number of decoded ones.
  std::uint64_t to_come(std::size_t pending) const;

  // Room for this request's body, made as the worker's holders that give way to it free theirs
  // (see memory/holders.h): it asks with what its reader holds and the room it asks for, at its
  // pace, which counts the bytes that have come and wait to be read as of when they came; and it
  // waits for nobody when the room passes or its bytes have all come.
  bool make_room(std::size_t bytes, memory::Need need) noexcept override;
};

// Sets what a body's reader holds while it waits, for as long as the reader reads.
class HeldWhileWaiting {
 public:
  HeldWhileWaiting(Exchange& exchange, memory::BodyBudgetLease& lease, memory::HeldBudget* decoder = nullptr)
      : exchange_(exchange) {
    exchange_.held_while_waiting = &lease;
    exchange_.decoder_while_waiting = decoder;
  }
  ~HeldWhileWaiting() {
    exchange_.held_while_waiting = nullptr;
    exchange_.decoder_while_waiting = nullptr;
  }
  HeldWhileWaiting(const HeldWhileWaiting&) = delete;
  HeldWhileWaiting& operator=(const HeldWhileWaiting&) = delete;

 private:
  Exchange& exchange_;
};

}  // namespace vantor::server::http::detail
