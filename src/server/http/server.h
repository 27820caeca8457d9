// The HTTP/1.1 server: an accept thread hands each connection to a worker (round-robin); a
// connection stays on its worker for life and is served there by one coroutine.
#pragma once

#include "server/http/app.h"
#include "server/http/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace vantor::replies {
class ReplyBudget;
}

namespace vantor::server::http {

// Every wait of a connection has a time limit and every buffer a size limit (docs/limits.md lists
// the values and the reasons).
struct Limits {
  std::size_t max_head_bytes = 16 * 1024;  // request line and header fields, as sent (line ends too)
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};  // a whole head, once begun
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};  // keep-alive between requests
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};    // each body read and write
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};  // a whole body read into memory
  std::size_t body_memory = 64 * 1024 * 1024;  // body bytes held in memory by the whole server
  // Whole replies (not downloads), by the whole server, from the first byte of the user service's
  // message a reply is rendered from to the last byte its client takes (replies/reply_budget.h):
  // so that clients that ask for large replies and read nothing cannot grow the process without
  // bound. The server's own budget of it serves only a server without one shared with its channel.
  std::size_t reply_memory = 64 * 1024 * 1024;
  // What holds body memory while its bytes arrive (a JSON body, from the end of its head; a
  // WebSocket frame, or a text message joined from its fragments, from its first byte) brings this
  // rate, or gives the memory back as a read that times out does: the budget is for bytes that keep
  // coming, not for clients that send a burst and then a byte now and then, which the whole-body
  // limit would let hold a body for a minute (and a frame before its token, for as long as the
  // token may take). Looked at from the grace on: averaged since the start until a whole window has
  // passed, then over every window, so that a client that stops is ended about a window after its
  // last burst, however large. A few hundred bytes a second is far below any link that carries
  // requests, and a window outlasts the stalls of a lossy one.
  std::uint64_t held_min_rate = 240;  // bytes a second
  std::chrono::milliseconds held_rate_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds held_rate_window{std::chrono::seconds(10)};
  // Upload forms spooled to temporary files, by the whole server: bytes, files held at once, and
  // descriptors open on them at once (fewer when the descriptor limit leaves no room for them).
  std::uint64_t spool_bytes = std::uint64_t{1} << 30;
  std::size_t spool_files = 10'000;
  std::size_t spool_descriptors = 10'000;
  // A spooled body brings this rate over every window that ends past the grace, which counts
  // from the end of its head.
  std::uint64_t upload_min_rate = 1024;  // bytes a second
  std::chrono::milliseconds upload_rate_grace{std::chrono::seconds(10)};
  std::chrono::milliseconds upload_rate_window{std::chrono::seconds(10)};
  // What the kernel may hold unsent of a streamed reply (a download) before a write waits for the
  // client (TCP_NOTSENT_LOWAT, set while the body streams): the rest waits in the reply's own
  // bounded backlog rather than in a send buffer that grows to megabytes.
  std::size_t streamed_unsent = 64 * 1024;
  // A coded body (JSON or form, in any Content-Encoding) may bring this many coded bytes beyond
  // those it decodes to, and a coded_slack_share-th of its decoded bytes more; past that it is
  // refused (400) and its connection closed. Every coding can carry bytes that decode to nothing,
  // and a body bounded only by what it decodes to would be read for as long as its client sends
  // them. Encoders bring a few bytes per block beyond its content even where the data does not
  // compress (an encoder of deflate's fixed codes alone, 5.5% of random data), and a decoder may
  // take a whole block (128 KiB of zstd) before it gives its bytes.
  std::uint64_t coded_slack = 512 * 1024;
  std::uint64_t coded_slack_share = 16;
  std::size_t drain_limit = 256 * 1024;  // unread body read away to keep a connection open
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};  // reading away before close
  std::size_t max_connections = 25'000;  // open connections of the whole server (fewer when the
                                         // descriptor limit leaves no room for them)
  std::chrono::milliseconds graceful_stop_timeout{std::chrono::seconds(30)};
};

enum class StopMode {
  kGraceful,   // stop accepting, finish the requests in flight, close idle connections
  kImmediate,  // stop every worker at once
};

class Server {
 public:
  // `control` is the executor on which serve() will run and the stop signals are received.
  // `reply_budget`: the budget of whole replies that the channel to the user service takes room of
  // for their messages, which must outlive the server (none: the server's own, of
  // limits.reply_memory).
  Server(boost::asio::any_io_executor control, Runtime& runtime, AppFactory factory,
         Limits limits = {}, replies::ReplyBudget* reply_budget = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes over a bound, listening socket.
  std::error_code adopt(boost::asio::ip::tcp::acceptor& listener);

  // Builds each worker's application (the factory runs on the worker's thread), starts the accept
  // thread and serves until stopped: by SIGTERM (graceful), SIGINT or SIGQUIT (immediate) or
  // stop(). Then stops the runtime's workers. Returns an error when the server cannot start.
  boost::asio::awaitable<std::error_code> serve();

  // Asks serve() to stop; callable from any thread.
  void stop(StopMode mode);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantor::server::http
