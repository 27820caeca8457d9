#include "grpc/channel.h"

#include "replies/reply_budget.h"

#include "grpc/call_state.h"
#include "grpc/channel_core.h"
#include "grpc/connection.h"
#include "grpc/tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <future>

namespace vantor::grpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kNotReadyText = "Service was not ready: transport error";
constexpr std::string_view kChannelClosedText = "the channel to the user service was closed";
constexpr std::string_view kChannelFailedText = "the channel to the user service failed";
// The channel thread's name, as `top -H` and debuggers show it (at most 15 characters).
constexpr const char* kChannelThreadName = "vantor-channel";
constexpr std::string_view kBadAddressText = "invalid user service address: ";
// How a dial ends whose connection did not become an HTTP/2 connection: the user service sent no
// SETTINGS within the connect time, sent bytes that are no HTTP/2 frame (an HTTP/1 server answers
// the connection preface so), or the connection ended first.
constexpr std::string_view kHttp2FailedText = "HTTP/2 connection with the user service at ";
constexpr std::string_view kHttp2FailedMiddleText = " failed: ";
constexpr std::string_view kNoSettingsText = "no SETTINGS within ";
constexpr std::string_view kNotHttp2Text = "the service does not speak HTTP/2";
// How the calls that wait end when each new connection went away before it took a call: the
// middle of the text, between the address and the GOAWAY's code.
constexpr std::string_view kWentAwayText = " ended before it took a call (after GOAWAY from the user service: ";

Status bad_address(std::string_view why) {
  return Status(StatusCode::kInvalidArgument, std::string(kBadAddressText) + std::string(why));
}

}  // namespace

Status channel_not_ready_status() {
  return Status::transport_failure(StatusCode::kUnknown, std::string(kNotReadyText));
}

// --- Channel ---

Result<Channel> Channel::open(std::string_view url, ChannelOptions options) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad_address(parsed.error().message());
  const boost::urls::url_view& uri = *parsed;

  detail::Address address;
  if (uri.scheme_id() == boost::urls::scheme::http) {
    address.scheme = "http";
  } else if (uri.scheme_id() == boost::urls::scheme::https) {
    address.scheme = "https";
  } else {
    return bad_address("the scheme is neither http nor https");
  }
  switch (uri.host_type()) {
    case boost::urls::host_type::name: address.host = uri.host_name(); break;
    case boost::urls::host_type::ipv4: address.host = uri.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: address.host = uri.host_ipv6_address().to_string(); break;
    default: break;
  }
  if (address.host.empty()) return bad_address("no host");

  const std::string_view port = uri.port();
  if (port.empty()) {
    address.port = address.scheme == "https" ? "443" : "80";
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return bad_address("the port is not a number from 0 to 65535");
    }
    address.port = std::string(port);
  }
  address.authority = std::string(uri.encoded_host());
  if (!port.empty()) address.authority += ":" + address.port;

  std::shared_ptr<asio::ssl::context> tls;
  if (address.scheme == "https") {
    Result<std::shared_ptr<asio::ssl::context>> context =
        detail::make_tls_context(options.trust_anchors_pem, kPublicWebRootsDirectory);
    if (!context.ok()) return std::move(context).status();
    tls = std::move(context).value();
  }
  auto core = std::make_shared<detail::ChannelCore>(std::move(address), std::move(tls),
                                                    std::move(options.on_failure), options.times,
                                                    options.reply_room);
  if (options.reply_room.budget != nullptr) {
    options.reply_room.budget->on_freed([weak = std::weak_ptr<detail::ChannelCore>(core)] {
      if (const auto live = weak.lock()) live->room_freed();
    });
  }
  return Channel(std::move(core));
}

Status Channel::connect() const { return core_->connect_and_wait(); }

void Channel::close() const { core_->close_and_wait(); }

bool Channel::closed() const noexcept { return core_->closed(); }

ChannelReads Channel::reads() const { return core_->reads(); }

void Channel::start_call(std::shared_ptr<detail::CallState> call) const {
  if (!core_->try_start_direct(call)) core_->post_start(std::move(call));
}

void Channel::abandon_call(std::shared_ptr<detail::CallState> call) const {
  core_->post_abandon(std::move(call));
}

void Channel::send_body(std::shared_ptr<detail::CallState> call, std::string chunk, bool last) const {
  core_->post_body(std::move(call), std::move(chunk), last);
}

void Channel::credit_call(std::shared_ptr<detail::CallState> call, std::size_t bytes) const {
  core_->post_credit(std::move(call), bytes);
}

// --- ChannelCore ---

namespace detail {

std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

ChannelCore::ChannelCore(Address address, std::shared_ptr<asio::ssl::context> tls,
                         std::function<void(std::string_view)> on_failure, ChannelTimes times,
                         ReplyRoomOptions reply_room)
    : work_(asio::make_work_guard(context_)),
      address_(std::move(address)),
      tls_(std::move(tls)),
      on_failure_(std::move(on_failure)),
      times_(times),
      reply_room_(reply_room),
      resolver_(context_),
      dial_timer_(context_),
      thread_([this] { run(); }) {}

void ChannelCore::room_freed() {
  if (room_wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(context_, locked([this]() REQUIRES(session_mutex_, channel_thread) {
    room_wake_posted_.store(false, std::memory_order_release);
    // A copy: a step may close a connection, which takes it out of the set.
    waking_.assign(connections_.begin(), connections_.end());
    for (const auto& connection : waking_) {
      connection->assert_channel(*this);
      connection->look_for_room();
    }
    waking_.clear();
  }));
}

void ChannelCore::run() {
  // The thread's body (thread_ itself may not be set yet: no debug check of it here).
  channel_thread.assert_held();
  pthread_setname_np(pthread_self(), kChannelThreadName);
  std::exception_ptr failure;
  for (;;) {
    try {
      // Recovery may fail in turn (out of memory again): then it is tried once more.
      if (failure) {
        const MutexLock lock(session_mutex_);
        recover(std::exchange(failure, nullptr));
      }
      context_.run();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
  }
}

void ChannelCore::recover_later(std::exception_ptr failure) {
  asio::post(context_, [failure = std::move(failure)] { std::rethrow_exception(failure); });
}

void ChannelCore::recover(const std::exception_ptr& failure) {
  std::string description = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  // Reported first, so that the report comes before the ends of the calls.
  if (on_failure_) on_failure_(description);
  // A handler that threw may have left a session half-updated: no connection is trusted further.
  end_all(Status::transport_failure(StatusCode::kUnknown, std::string(kChannelFailedText)));
}

ChannelCore::~ChannelCore() {
  // The last handle is never dropped on the channel thread: its handlers hold no handles.
  assert(!on_channel_thread());
  post_close();
  work_.reset();
  thread_.join();
  // The calling io_contexts' waits end; the channel thread's ends with its io_context.
  for (const auto& [serial, waker] : wakers_) waker->retire();
}

SocketWaker* ChannelCore::waker_of(const CallState& call) {
  if (call.caller_serial == 0) return nullptr;
  for (const auto& [serial, waker] : wakers_) {
    if (serial == call.caller_serial) return waker.get();
  }
  auto& context = call.caller.target<asio::io_context::executor_type>()->context();
  std::shared_ptr<SocketWaker> waker = SocketWaker::make(context, weak_from_this());
  if (!waker) return nullptr;
  return wakers_.emplace_back(call.caller_serial, std::move(waker)).second.get();
}

void ChannelCore::on_wake(SocketWaker& waker) {
  const MutexLock lock(session_mutex_);
  const bool calling_thread = &waker != channel_waker_.get();
  // A calling thread hands the replies it read to their callers itself at the end.
  if (calling_thread) mailboxes_.hold();
  // Held for the wake, as end_step asks: a connection may close while it reads or writes.
  waking_.assign(connections_.begin(), connections_.end());
  try {
    for (const auto& connection : waking_) {
      connection->assert_channel(*this);
      connection->on_wake(waker);
    }
  } catch (...) {
    waking_.clear();
    if (!calling_thread) throw;  // to run(), which recovers
    recover_later(std::current_exception());
  }
  waking_.clear();
  if (calling_thread) mailboxes_.release();
}

void ChannelCore::on_lost(SocketWaker& waker) {
  const MutexLock lock(session_mutex_);
  try {
    // Its connections go back to the channel thread before the waker goes (a connection that
    // fails to be watched closes, leaving the set).
    waking_.assign(connections_.begin(), connections_.end());
    for (const auto& connection : waking_) {
      connection->assert_channel(*this);
      if (connection->reader() == &waker) connection->read_on(*channel_waker_);
    }
    waking_.clear();
    std::erase_if(wakers_, [&](const auto& entry) { return entry.second.get() == &waker; });
  } catch (...) {
    // Told while an io_context is destroyed, which must go on.
    try {
      recover_later(std::current_exception());
    } catch (...) {
    }
  }
}

void ChannelCore::post_start(std::shared_ptr<CallState> call) {
  bool wake = false;
  {
    const MutexLock lock(inbox_mutex_);
    inbox_.push_back(std::move(call));
    wake = !std::exchange(inbox_posted_, true);
  }
  // Handlers posted here run before the close that the destructor posts, so `this` outlives them.
  // Later posts for the same calls (abandon, body) run after this one.
  if (wake) asio::post(context_, locked([this]() REQUIRES(session_mutex_, channel_thread) { start_inbox(); }));
}

bool ChannelCore::try_start_direct(const std::shared_ptr<CallState>& call) {
  // Only whole requests (a client-streaming call's body is handed over piece by piece on the
  // channel thread), and only on a quiet channel: while calls wait for replies, or the session is
  // in use, the channel thread is awake anyway and sends new calls in batches.
  if (call->body_open || whole_calls_in_flight() != 0) return false;
  if (!session_mutex_.try_lock()) return false;
  const MutexLock lock(session_mutex_, std::adopt_lock);
  if (closed() || !current_accepts()) return false;
  try {
    if (call->caller_serial != 0) call->mailbox = &mailboxes_.of(call->caller_serial, call->caller);
    // Held here, as end_step asks: the connection may close and let go of itself while it sends.
    const std::shared_ptr<Http2Connection> connection = current_;
    connection->assert_channel(*this);
    if (!connection->submit_direct(call)) return false;
    // The caller's thread reads the reply itself only while its call is alone on the connection
    // (until another comes, which the channel thread then reads with it). Beside other calls or
    // streams the channel thread reads: a worker that read for them would carry their traffic
    // beside its own clients, and stall them all whenever it blocks. So does it for a caller
    // without a waker, whose reply the thread of an earlier caller would read otherwise.
    SocketWaker* const waker = connection->open_streams() == 1 ? waker_of(*call) : nullptr;
    connection->read_on(waker != nullptr ? *waker : *channel_waker_);
    return true;
  } catch (...) {
    // A call the connection holds ends with the others in the recovery; any other goes the
    // usual way.
    recover_later(std::current_exception());
    return call->connection != nullptr;
  }
}

void ChannelCore::start_inbox() {
  // The first round finishes a batch that a failure interrupted; the second takes the inbox.
  for (int round = 0; round < 2; ++round) {
    while (starting_next_ < starting_.size()) {
      const std::shared_ptr<CallState>& call = starting_[starting_next_++];
      try {
        start(call);
      } catch (...) {
        // A call that no connection and no dial holds yet would wait for ever: it ends here. The
        // rest of the batch is started after the recovery.
        if (call->connection == nullptr && std::find(waiting_.begin(), waiting_.end(), call) == waiting_.end()) {
          call->fail(Status::transport_failure(StatusCode::kUnknown, std::string(kChannelFailedText)));
        }
        asio::post(context_, locked([this]() REQUIRES(session_mutex_, channel_thread) { start_inbox(); }));
        throw;
      }
    }
    starting_.clear();
    starting_next_ = 0;
    if (round == 0) {
      const MutexLock lock(inbox_mutex_);
      starting_.swap(inbox_);
      inbox_posted_ = false;
    }
  }
}

void ChannelCore::post_abandon(std::shared_ptr<CallState> call) {
  asio::post(context_,
             locked([this, call = std::move(call)]() REQUIRES(session_mutex_, channel_thread) { abandon(call); }));
}

void ChannelCore::post_body(std::shared_ptr<CallState> call, std::string chunk, bool last) {
  auto handler = [this, call = std::move(call), chunk = std::move(chunk),
                  last]() REQUIRES(session_mutex_, channel_thread) mutable {
    if (call->abandoned || call->reader.finished()) return;
    if (!chunk.empty()) call->body.push_back(std::move(chunk));
    call->body_open = !last;
    // A call still waiting for its connection sends the queued body once its stream opens.
    if (call->connection != nullptr) {
      call->connection->assert_channel(*this);
      call->connection->resume_body(*call);
    }
  };
  asio::post(context_, locked(std::move(handler)));
}

void ChannelCore::post_credit(std::shared_ptr<CallState> call, std::size_t bytes) {
  asio::post(context_, locked([this, call = std::move(call), bytes]() REQUIRES(session_mutex_, channel_thread) {
    if (call->connection == nullptr) return;
    call->connection->assert_channel(*this);
    call->connection->credit(*call, bytes);
  }));
}

void ChannelCore::post_close() {
  closed_.store(true, std::memory_order_release);
  asio::post(context_, locked([this]() REQUIRES(session_mutex_, channel_thread) {
    end_all(Status::transport_failure(StatusCode::kUnknown, std::string(kChannelClosedText)));
  }));
}

void ChannelCore::close_and_wait() {
  assert(!on_channel_thread());
  closed_.store(true, std::memory_order_release);
  std::promise<void> done;
  asio::post(context_, [this, &done] {
    const MutexLock lock(session_mutex_);
    assert_channel_thread();
    try {
      end_all(Status::transport_failure(StatusCode::kUnknown, std::string(kChannelClosedText)));
      mailboxes_.flush();  // now, not after the waiting caller has gone on
    } catch (...) {
      done.set_value();  // recovery ends what is left
      throw;
    }
    done.set_value();
  });
  done.get_future().wait();
}

Status ChannelCore::connect_and_wait() {
  std::promise<Status> outcome;
  asio::post(context_, locked([this, &outcome]() REQUIRES(session_mutex_, channel_thread) {
    if (closed()) {
      outcome.set_value(Status::transport_failure(StatusCode::kUnknown, std::string(kChannelClosedText)));
    } else if (current_accepts()) {
      outcome.set_value(Status{});
    } else {
      dial_watchers_.emplace_back([&outcome](const Status& status) { outcome.set_value(status); });
      if (!dialing_) dial();
    }
  }));
  return outcome.get_future().get();
}

void ChannelCore::start(std::shared_ptr<CallState> call) {
  if (call->abandoned) return;
  if (call->mailbox == nullptr && call->caller_serial != 0) {
    call->mailbox = &mailboxes_.of(call->caller_serial, call->caller);
  }
  if (closed()) {
    call->fail(channel_not_ready_status());
    return;
  }
  if (current_accepts()) {
    current_->assert_channel(*this);
    current_->submit(std::move(call));
    return;
  }
  waiting_.push_back(std::move(call));
  if (!dialing_) dial();
}

bool ChannelCore::current_accepts() {
  if (!current_) return false;
  current_->assert_channel(*this);
  return current_->accepting();
}

void ChannelCore::abandon(const std::shared_ptr<CallState>& call) {
  call->abandoned = true;
  if (call->connection != nullptr) {
    call->connection->assert_channel(*this);
    call->connection->cancel(*call);
  } else {
    std::erase(waiting_, call);
  }
}

void ChannelCore::retire(Http2Connection& connection) {
  if (current_.get() == &connection) current_.reset();
}

void ChannelCore::release(Http2Connection& connection, const Status& status) {
  retire(connection);
  std::erase_if(connections_, [&](const auto& held) { return held.get() == &connection; });
  if (dial_connection_.get() != &connection) return;
  assert_channel_thread();
  connection.assert_channel(*this);
  dial_connection_.reset();
  if (std::optional<std::string> code = connection.goaway_received(); code && connection.made()) {
    dial_went_away(*code);
    return;
  }
  // A connection ends in good order only after a GOAWAY: before the SETTINGS, one of ours, sent
  // for the service's first bytes.
  const bool not_http2 = connection.peer_not_http2() || status.ok();
  dial_done(http2_failed(not_http2 ? kNotHttp2Text : std::string_view(status.message)));
}

void ChannelCore::settings_arrived(Http2Connection& connection) {
  if (dial_connection_.get() != &connection) return;
  assert_channel_thread();
  connection.assert_channel(*this);
  if (std::optional<std::string> code = connection.goaway_received()) {
    // The GOAWAY came in the same read, and the connection stays only until the write under way
    // ends; it takes no calls.
    dial_connection_.reset();
    dial_went_away(*code);
    return;
  }
  current_ = std::move(dial_connection_);
  dial_done(Status{});
}

void ChannelCore::abandon_dial() {
  ++dial_round_;
  dial_timer_.cancel();
  resolver_.cancel();
  if (dial_socket_) {
    boost::system::error_code ignored;
    dial_socket_->close(ignored);
    dial_socket_.reset();
  }
  // No longer the dial's, it ends as any other connection (it has no calls).
  if (const std::shared_ptr<Http2Connection> connection = std::exchange(dial_connection_, nullptr)) {
    connection->assert_channel(*this);
    connection->close(Status{});
  }
}

void ChannelCore::end_all(const Status& status) {
  abandon_dial();
  dialing_ = false;
  for (const auto& connection : std::set(connections_)) {
    connection->assert_channel(*this);
    connection->close(status);
  }
  current_.reset();
  for (const auto& call : std::exchange(waiting_, {})) call->fail(status);
  for (const auto& watcher : std::exchange(dial_watchers_, {})) watcher(status);
}

void ChannelCore::dial(bool again) {
  dialing_ = true;
  dials_gone_away_ = again ? dials_gone_away_ + 1 : 0;
  dial_step_ = DialStep::kResolving;
  const std::uint64_t round = ++dial_round_;
  if (!again) dial_deadline_ = asio::steady_timer::clock_type::now() + times_.connect;
  dial_timer_.expires_at(dial_deadline_);
  dial_timer_.async_wait([this, round](const boost::system::error_code& error) {
    const MutexLock lock(session_mutex_);
    assert_channel_thread();
    // A dial that ended as the time ran out has nothing left to end.
    if (error || stale(round) || !dialing_) return;
    dial_timed_out();
  });
  resolver_.async_resolve(
      address_.host, address_.port,
      [this, round](const boost::system::error_code& error, const tcp::resolver::results_type& endpoints) {
        const MutexLock lock(session_mutex_);
        assert_channel_thread();
        if (stale(round)) return;
        if (error) {
          dial_done(Status(StatusCode::kUnavailable, "failed to resolve the user service host " +
                                                        address_.host + ": " + error.message()));
          return;
        }
        dial_step_ = DialStep::kConnecting;
        dial_socket_ = std::make_shared<tcp::socket>(context_);
        // Every resolved address is tried in turn (localhost may give ::1 before 127.0.0.1).
        asio::async_connect(
            *dial_socket_, endpoints,
            [this, round, socket = dial_socket_](const boost::system::error_code& connect_error,
                                                 const tcp::endpoint&) {
              const MutexLock connect_lock(session_mutex_);
              assert_channel_thread();
              if (stale(round)) return;
              if (connect_error) {
                dial_socket_.reset();
                dial_done(Status(StatusCode::kUnavailable, "failed to connect to the user service at " +
                                                              address_.authority + ": " +
                                                              connect_error.message()));
                return;
              }
              boost::system::error_code ignored;
              socket->set_option(tcp::no_delay(true), ignored);
              if (tls_) {
                handshake(socket, round);
                return;
              }
              dial_socket_.reset();
              connected(Transport(std::move(*socket)));
            });
      });
}

void ChannelCore::dial_timed_out() {
  const std::string no_answer = "no answer within " + duration_text(times_.connect);
  std::string description;
  switch (dial_step_) {
    case DialStep::kResolving:
      description = "failed to resolve the user service host " + address_.host + ": " + no_answer;
      break;
    case DialStep::kConnecting:
      description = "failed to connect to the user service at " + address_.authority + ": " + no_answer;
      break;
    case DialStep::kHandshaking:
      description = "TLS handshake with the user service at " + address_.authority + " failed: " + no_answer;
      break;
    case DialStep::kAwaitingSettings:
      description = http2_failed(std::string(kNoSettingsText) + duration_text(times_.connect)).message;
      break;
  }
  // What the dial still waits for ends, and its handlers, when they come, do nothing.
  abandon_dial();
  dial_done(Status(StatusCode::kUnavailable, std::move(description)));
}

void ChannelCore::handshake(std::shared_ptr<tcp::socket> socket, std::uint64_t round) {
  dial_step_ = DialStep::kHandshaking;
  auto stream = std::make_shared<Transport::Tls>(std::move(*socket), *tls_);
  if (std::optional<std::string> refused = prepare_tls_stream(*stream, address_.host)) {
    dial_socket_.reset();
    dial_done(Status(StatusCode::kUnavailable, *refused));
    return;
  }
  // Closing the socket (the channel closing) ends the handshake as well.
  dial_socket_ = std::shared_ptr<tcp::socket>(stream, &stream->next_layer());
  stream->async_handshake(asio::ssl::stream_base::client, [this, round, stream](const boost::system::error_code& error) {
    const MutexLock lock(session_mutex_);
    assert_channel_thread();
    if (stale(round)) return;
    dial_socket_.reset();
    if (error) {
      dial_done(Status(StatusCode::kUnavailable,
                       "TLS handshake with the user service at " + address_.authority + " failed: " + error.message()));
      return;
    }
    if (!negotiated_http2(*stream)) {
      dial_done(Status(StatusCode::kUnavailable,
                       "the user service at " + address_.authority + " did not agree to HTTP/2 over TLS"));
      return;
    }
    connected(Transport(std::move(*stream)));
  });
}

void ChannelCore::connected(Transport transport) {
  // Plain connections are watched by the channel thread's waker, made with the first of them.
  if (transport.plain() && !channel_waker_) channel_waker_ = SocketWaker::make_owned(context_, *this);
  const bool watchable = !transport.plain() || channel_waker_ != nullptr;
  auto connection = watchable ? std::make_shared<Http2Connection>(*this, std::move(transport)) : nullptr;
  bool started = connection != nullptr;
  if (started) {
    connection->assert_channel(*this);
    started = connection->start();
  }
  if (!started) {
    dial_done(Status(StatusCode::kUnavailable, "failed to start an HTTP/2 session with the user service"));
    return;
  }
  // Made once the user service's SETTINGS arrive (settings_arrived), within what is left of the
  // connect time; failed when the connection ends first (release).
  dial_step_ = DialStep::kAwaitingSettings;
  connections_.insert(connection);
  dial_connection_ = std::move(connection);
}

Status ChannelCore::http2_failed(std::string_view why) const {
  return Status(StatusCode::kUnavailable, std::string(kHttp2FailedText) + address_.authority +
                                              std::string(kHttp2FailedMiddleText) + std::string(why));
}

void ChannelCore::dial_went_away(std::string_view code) {
  std::vector<std::shared_ptr<CallState>> calls = std::exchange(waiting_, {});
  // The HTTP/2 connection was made: start-up's one attempt has succeeded.
  dial_done(Status{});
  if (calls.empty()) return;
  if (dials_gone_away_ < kDialsAfterGoingAway) {
    waiting_ = std::move(calls);
    dial(true);
    return;
  }
  const Status status(StatusCode::kUnavailable, std::string(kHttp2FailedText) + address_.authority +
                                                    std::string(kWentAwayText) + std::string(code) + ")");
  for (const auto& call : calls) call->fail(status);
}

void ChannelCore::dial_done(const Status& status) {
  dialing_ = false;
  dial_timer_.cancel();
  for (const auto& watcher : std::exchange(dial_watchers_, {})) watcher(status);
  for (auto& call : std::exchange(waiting_, {})) {
    if (status.ok()) {
      start(std::move(call));
    } else {
      call->fail(status);
    }
  }
}

}  // namespace detail
}  // namespace vantor::grpc
