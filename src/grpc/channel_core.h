// The state behind every Channel handle: the channel thread with its io_context, the address, the
// current connection and the calls waiting for one. Everything but the atomic `closed_` flag, the
// options fixed at construction, the inbox of new calls and the post_* entry points belongs to the
// channel thread.
#pragma once

#include "grpc/channel.h"
#include "grpc/completion_mailbox.h"
#include "grpc/status.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantor::protocol::detail {

class CallState;
class Connection;
class Transport;

// The parts of the user service's address a connection needs.
struct Address {
  std::string scheme;     // "http" or "https"
  std::string host;       // for resolving (an IPv6 literal without its brackets)
  std::string port;       // decimal
  std::string authority;  // ":authority" of every request: host and port as written in the URL
};

class ChannelCore {
 public:
  // `tls`: the TLS client context for an https address, null for http.
  ChannelCore(Address address, std::shared_ptr<boost::asio::ssl::context> tls,
              std::function<void(std::string_view)> on_failure = {});
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // --- Any thread. ---
  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void post_start(std::shared_ptr<CallState> call);
  void post_abandon(std::shared_ptr<CallState> call);
  void post_body(std::shared_ptr<CallState> call, std::string chunk, bool last);
  void post_credit(std::shared_ptr<CallState> call, std::size_t bytes);
  void post_close();
  // Closes as post_close() does and waits until the calls in flight have been handed back. Never
  // on the channel thread.
  void close_and_wait();
  // Dials unless connected and waits for the outcome. Never on the channel thread.
  Status connect_and_wait();

  // --- Channel thread. ---
  [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }
  [[nodiscard]] const Address& address() const noexcept { return address_; }
  // Starts the call on the current connection, dialing one first when there is none.
  void start(std::shared_ptr<CallState> call);
  // The connection takes no new calls; the next call dials anew.
  void retire(Connection& connection);
  // The connection has ended and can be let go.
  void release(Connection& connection);

 private:
  void run();
  // Starts the calls that the inbox holds.
  void start_inbox();
  // After a handler threw: the connections (whose sessions may be half-updated) and every call
  // on them or waiting end, the failure is reported, and the next call dials anew.
  void recover(const std::exception_ptr& failure);
  void abandon(const std::shared_ptr<CallState>& call);
  // Ends every connection, dial and waiting call with `status`.
  void end_all(const Status& status);
  // Whether a dial step belongs to a dial that end_all() has abandoned since.
  [[nodiscard]] bool stale(std::uint64_t round) const noexcept { return closed() || round != dial_round_; }
  void dial();
  void handshake(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::uint64_t round);
  void connected(Transport transport);
  void dial_done(const Status& status);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const Address address_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const std::function<void(std::string_view)> on_failure_;
  std::atomic<bool> closed_{false};

  // New calls from the calling threads, taken in batches: a caller posts to the channel thread
  // only when the inbox was empty, so that a busy channel thread is not woken once per call.
  std::mutex inbox_mutex_;
  std::vector<std::shared_ptr<CallState>> inbox_;  // under inbox_mutex_
  bool inbox_posted_ = false;                      // under inbox_mutex_

  // Channel thread only.
  std::vector<std::shared_ptr<CallState>> starting_;  // the batch taken from the inbox
  std::size_t starting_next_ = 0;                     // the next of them to start
  boost::asio::ip::tcp::resolver resolver_;
  std::shared_ptr<boost::asio::ip::tcp::socket> dial_socket_;  // while connecting or in the TLS handshake
  bool dialing_ = false;
  std::uint64_t dial_round_ = 0;  // counts end_all() calls; a dial's callbacks carry its round
  std::shared_ptr<Connection> current_;
  std::set<std::shared_ptr<Connection>> connections_;  // the current one and those draining
  std::vector<std::shared_ptr<CallState>> waiting_;    // calls waiting for the dial
  std::vector<std::function<void(const Status&)>> dial_watchers_;
  Mailboxes mailboxes_{context_};  // where the calls' events go back to their callers

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vantor::protocol::detail
