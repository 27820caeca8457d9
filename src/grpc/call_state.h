// One call as the channel and the calling thread share it. The channel half is touched only under
// the channel's session mutex (by the channel thread, or by a calling thread while it starts a
// call or reads replies itself: channel_core.h); the calling half only by the calling thread. The
// hand-over to the channel is that direct start or a post to the channel thread; the hand-over
// back goes through the calling io_context's mailbox (completion_mailbox.h), in batches.
// A call does not know its channel, so the thread-safety analysis cannot name the lock of the
// channel half: these comments are its rules.
#pragma once

#include "grpc/completion_mailbox.h"
#include "grpc/context_serial.h"
#include "grpc/reply_reader.h"
#include "grpc/status.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::grpc::detail {

class Http2Connection;

// How the reply of a call is read.
enum class ReplyMode : std::uint8_t {
  kWhole,     // unary and client streaming: read to the end at once
  kCredited,  // server streaming: the user service may run ahead of the reader only so far
};

class CallState : public std::enable_shared_from_this<CallState> {
 public:
  CallState(boost::asio::any_io_executor caller_executor, std::string_view request_path,
            std::optional<Metadata> request_metadata, std::string first_body, bool more_body, ReplyMode mode)
      : caller(std::move(caller_executor)),
        caller_serial(serial_of(caller)),
        path(request_path),
        metadata(std::move(request_metadata)),
        reply_mode(mode),
        body_open(more_body) {
    if (!first_body.empty()) body.push_back(std::move(first_body));
  }

  // --- Fixed before the call is handed to the channel thread. ---
  const boost::asio::any_io_executor caller;
  // Names the caller's io_context (ContextSerial); 0 when the caller runs on another kind of
  // executor, whose events are then posted one call at a time.
  const std::uint64_t caller_serial;
  const std::string_view path;              // static: "/vantor.user.v1.User/FindTeam"
  const std::optional<Metadata> metadata;   // nullopt: only "te" and "content-type"
  const ReplyMode reply_mode;

  // --- Under the channel's session mutex (after the hand-over). ---
  Mailbox* mailbox = nullptr;        // the caller's, once the channel has taken the call
  Http2Connection* connection = nullptr;  // while the call has a stream
  std::int32_t stream_id = -1;
  std::deque<std::string> body;  // framed request bytes not yet taken into DATA frames
  std::size_t body_offset = 0;   // into body.front()
  bool body_open;                // more body may follow (client streaming)
  bool body_deferred = false;    // the stream waits for more body
  bool abandoned = false;        // the caller gave up: nothing more is delivered
  bool reset_by_peer = false;    // the user service sent RST_STREAM
  bool reset_sent = false;       // we sent RST_STREAM
  bool touched = false;          // events wait in the outbox until the current I/O step ends
  // Credited mode: bytes received and not yet credited back, the partial message's included; of
  // those, the bytes of whole messages delivered (the reader credits a message once it asks for
  // the next, so this is also the message it is still working on).
  std::size_t backlog = 0;
  std::size_t delivered = 0;
  std::size_t unconsumed = 0;    // bytes received whose stream window is held back
  // Whole replies: the room of the reply budget that the message being received holds (taken as
  // its prefix came; none while it waits for room, or without a budget) and whether it was asked
  // for; whether the message waits for room (its window held back), for how many bytes and since
  // when; and whether its stream's window was opened for all of it.
  replies::ReplyRoom message_room;
  bool room_asked = false;
  bool waits_for_room = false;
  std::size_t waiting_size = 0;
  std::chrono::steady_clock::time_point waiting_since;
  bool window_opened = false;
  // A call of a method whose replies need room (ChannelCore::large_reply_of): the size it is likely
  // to need, counted on its connection from when it is sent until its message asks for room; and
  // since when it is held unsent, while as many such calls as may are under way.
  std::size_t likely_size = 0;
  bool likely_in_flight = false;
  std::chrono::steady_clock::time_point held_since;
  ReplyReader reader;
  std::vector<CallEvent> outbox;

  // Hands the outbox to the calling thread.
  void post_outbox() {
    touched = false;
    if (outbox.empty() || abandoned) {
      outbox.clear();
      return;
    }
    if (mailbox != nullptr) {
      mailbox->stage(shared_from_this(), std::move(outbox));
      outbox = std::vector<CallEvent>();
      return;
    }
    boost::asio::post(caller, [self = shared_from_this(), events = std::move(outbox)]() mutable {
      self->deliver(std::move(events));
    });
    outbox = std::vector<CallEvent>();
  }

  // Ends the call from the channel's side with `status` (a transport failure).
  void fail(Status status) {
    reader.fail(std::move(status), outbox);
    post_outbox();
  }

  // --- Calling thread only. ---
  bool cancelled = false;  // the caller's wait was cancelled
  bool ended = false;      // the caller has read the reply's end

  [[nodiscard]] bool has_event() const noexcept { return inbox_next_ < inbox_.size(); }
  CallEvent take_event() {
    CallEvent event = std::move(inbox_[inbox_next_++]);
    if (inbox_next_ == inbox_.size()) {
      inbox_.clear();
      inbox_next_ = 0;
    }
    return event;
  }

  // Suspends the calling coroutine until events arrive or the wait is cancelled.
  auto async_wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          waiter_.emplace(std::move(handler));
          // The type-erased handler forwards the caller's cancellation to a slot of its own.
          auto slot = boost::asio::get_associated_cancellation_slot(*waiter_);
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) {
              cancelled = true;
              if (waiter_) boost::asio::post(caller, take_waiter());
            });
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  friend class Mailbox;

  static std::uint64_t serial_of(const boost::asio::any_io_executor& executor) {
    const auto* io = executor.target<boost::asio::io_context::executor_type>();
    return io == nullptr ? 0 : boost::asio::use_service<ContextSerial>(io->context()).value;
  }

  // The caller's io_context is being destroyed with this call's events undelivered: the waiting
  // coroutine goes now, while that io_context still exists. It holds this call, so nothing else
  // would ever free either.
  void drop_waiter() { waiter_.reset(); }

  void deliver(std::vector<CallEvent> events) {
    if (inbox_.empty()) {
      inbox_ = std::move(events);
    } else {
      inbox_.insert(inbox_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    if (waiter_) take_waiter()();
  }

  boost::asio::any_completion_handler<void()> take_waiter() {
    boost::asio::any_completion_handler<void()> waiter(std::move(*waiter_));
    waiter_.reset();
    return waiter;
  }

  std::vector<CallEvent> inbox_;
  std::size_t inbox_next_ = 0;
  // Held in an optional: any_completion_handler's move assignment (Boost 1.81) recurses without end.
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

}  // namespace vantor::grpc::detail
