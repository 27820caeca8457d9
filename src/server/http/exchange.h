// The connection's side of one request, behind http::Request. Only the HTTP layer includes this
// (it brings in Beast).
#pragma once

#include "server/http/app.h"
#include "server/http/body_budget.h"
#include "server/http/request.h"
#include "server/http/router.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantor::server::http {
class BodyStorage;
struct SpoolBudget;
}

namespace vantor::server::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A minimum rate of body bytes, looked at once a grace time has passed since the end of the head
// (a client's first bytes may be slow to come): from then on every window of the given length
// must bring the rate's worth. An average from the start would not do: an early burst would buy
// the time for a trickle. Bytes are counted per tenth of the window, as if they came at its end,
// so a window is looked at up to a tenth late, never early.
struct BodyRate {
  bool enforced = false;  // set by a reader that wants it
  std::chrono::steady_clock::time_point since;
  std::uint64_t bytes_per_second = 0;  // 0: no minimum
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds window{0};  // 0: no minimum

  // Counts the bytes received at `now`.
  void count(std::chrono::steady_clock::time_point now, std::uint64_t bytes);
  // When the last window would hold too few bytes if no more came (max() when nothing is
  // enforced).
  std::chrono::steady_clock::time_point deadline() const;

 private:
  static constexpr std::uint64_t kTenths = 10;
  // A window that ends within a tenth takes in that tenth's bytes and the ten before it.
  static constexpr std::uint64_t kKept = kTenths + 1;
  std::chrono::steady_clock::duration tenth() const { return window / kTenths; }
  std::array<std::uint64_t, kKept> tenths_{};  // bytes per tenth, the newest at newest_ % kKept
  std::uint64_t newest_ = 0;                   // tenths since `since`
};

// Where the body's bytes come from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::span<char> into) = 0;
  // Waits until bytes are there to be read, and says how many (0: the body has ended).
  virtual boost::asio::awaitable<BodyRead> arrival() = 0;
  // Whether the client has closed the connection or shut its sending side, with what it sent
  // perhaps still to be read: a reader that spends long on bytes already received (decoding them)
  // asks between steps, so as not to go on for a client that has gone.
  virtual bool client_left() { return false; }
};

struct Exchange {
  RequestParser* parser = nullptr;  // the head has been read
  std::string_view path;
  std::optional<std::string_view> query;
  std::string_view match_path;  // the path as the router matched it (see router.h); captures point into it
  Captures captures;
  const App* app = nullptr;
  BodySource* body = nullptr;
  // Bodies read into memory: the process-wide budget their buffers draw on (none: unlimited), and
  // the time by which the whole body must have arrived once a reader asks for that limit.
  BodyBudget* body_budget = nullptr;
  // What the body holds of the budget. A JSON body is still held while the handler runs, so the
  // lease is the request's: the connection ends it once the handler has finished.
  std::optional<BodyBudgetLease> body_memory;
  std::chrono::steady_clock::time_point whole_body_deadline = std::chrono::steady_clock::time_point::max();
  // The room that the worker keeps for the bodies it reads into memory (none: each body maps its own).
  BodyStorage* body_storage = nullptr;
  bool whole_body_limited = false;
  BodyRate body_rate;
  // Bodies spooled to disk (upload forms): the process-wide budget of their files.
  SpoolBudget* spool_budget = nullptr;

  // Splits the target into path and query.
  void split_target();

  BodyBudgetLease& body_lease() {
    if (!body_memory) body_memory.emplace(body_budget);
    return *body_memory;
  }
};

}  // namespace vantor::server::http::detail
