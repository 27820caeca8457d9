// One call as the channel thread and the calling thread share it. Each half of the object is
// touched by one thread only; the hand-over between them is a post to the other's executor.
#pragma once

#include "protocol/reply_reader.h"
#include "protocol/status.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::protocol::detail {

class Connection;

class CallState : public std::enable_shared_from_this<CallState> {
 public:
  CallState(boost::asio::any_io_executor caller_executor, std::string_view request_path,
            std::optional<Metadata> request_metadata, std::string request_body)
      : caller(std::move(caller_executor)),
        path(request_path),
        metadata(std::move(request_metadata)),
        body(std::move(request_body)) {}

  // --- Fixed before the call is handed to the channel thread. ---
  const boost::asio::any_io_executor caller;
  const std::string_view path;              // static: "/vantor.user.v1.User/FindTeam"
  const std::optional<Metadata> metadata;   // nullopt: only "te" and "content-type"
  const std::string body;                   // the framed request messages

  // --- Channel thread only. ---
  Connection* connection = nullptr;  // while the call has a stream (or waits to get one)
  std::int32_t stream_id = -1;
  std::size_t body_sent = 0;
  bool abandoned = false;       // the caller gave up: nothing more is delivered
  bool reset_by_peer = false;   // the user service sent RST_STREAM
  bool reset_sent = false;      // we sent RST_STREAM
  bool touched = false;    // events wait in the outbox until the current I/O step ends
  ReplyReader reader;
  std::vector<ReplyEvent> outbox;

  // Hands the outbox to the calling thread.
  void post_outbox() {
    touched = false;
    if (outbox.empty() || abandoned) {
      outbox.clear();
      return;
    }
    boost::asio::post(caller, [self = shared_from_this(), events = std::move(outbox)]() mutable {
      self->deliver(std::move(events));
    });
    outbox = {};
  }

  // Ends the call from the channel's side with `status` (a transport failure).
  void fail(Status status) {
    reader.fail(std::move(status), outbox);
    post_outbox();
  }

  // --- Calling thread only. ---
  std::vector<ReplyEvent> inbox;
  bool cancelled = false;  // the caller's wait was cancelled
  bool ended = false;      // the caller has read the reply's end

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
  void deliver(std::vector<ReplyEvent> events) {
    if (inbox.empty()) {
      inbox = std::move(events);
    } else {
      inbox.insert(inbox.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    }
    if (waiter_) take_waiter()();
  }

  boost::asio::any_completion_handler<void()> take_waiter() {
    boost::asio::any_completion_handler<void()> waiter(std::move(*waiter_));
    waiter_.reset();
    return waiter;
  }

  // Held in an optional: any_completion_handler's move assignment (Boost 1.81) recurses without end.
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

}  // namespace vantor::protocol::detail
