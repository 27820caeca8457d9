// How the thread that read replies (the channel thread, or a calling thread: channel_core.h)
// hands the events of finished I/O steps back to the calling threads: one mailbox per calling
// io_context, filled under the session mutex and emptied by that io_context.
// Everything a step (or a run of steps) produced for one io_context goes in under one lock, and
// the io_context is woken by one post only when its mailbox was empty: the cost of a hand-over
// is paid per batch rather than per call.
#pragma once

#include "grpc/reply_reader.h"
#include "grpc/thread_safety.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vantor::grpc::detail {

class CallState;
class Mailboxes;

// The events of one call that one batch hands over.
struct Delivery {
  std::shared_ptr<CallState> call;
  std::vector<CallEvent> events;
};

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  Mailbox(Mailboxes& owner, std::uint64_t serial, boost::asio::io_context::executor_type caller)
      : owner_(owner), serial_(serial), caller_(caller) {}

  [[nodiscard]] std::uint64_t serial() const noexcept { return serial_; }

  // --- Under the channel's session mutex. ---
  // Queues a call's events for the next flush of the channel's mailboxes.
  inline void stage(std::shared_ptr<CallState> call, std::vector<CallEvent> events);
  // Hands what was staged to the calling io_context, posting to it only when it has nothing
  // waiting already.
  void flush() {
    staged_flag_ = false;
    if (staged_.empty()) return;
    bool wake = false;
    {
      const MutexLock lock(mutex_);
      if (shared_.empty()) {
        shared_.swap(staged_);
      } else {
        shared_.insert(shared_.end(), std::make_move_iterator(staged_.begin()),
                       std::make_move_iterator(staged_.end()));
        staged_.clear();
      }
      wake = !drain_posted_;
      drain_posted_ = true;
    }
    if (wake) boost::asio::post(caller_, DrainTask{shared_from_this()});
  }

 private:
  // Runs drain() on the calling io_context. Destroyed without having run only while that
  // io_context is being destroyed (a stop with calls in flight): what waits in the mailbox then
  // goes at once, while the io_context that its handlers belong to still exists, rather than
  // with the channel, which may outlive it.
  struct DrainTask {
    std::shared_ptr<Mailbox> mailbox;  // empty once moved from or run
    explicit DrainTask(std::shared_ptr<Mailbox> m) : mailbox(std::move(m)) {}
    DrainTask(DrainTask&&) noexcept = default;
    DrainTask& operator=(DrainTask&&) = delete;
    ~DrainTask() {
      if (mailbox) mailbox->discard();
    }
    void operator()() { std::exchange(mailbox, nullptr)->drain(); }
  };

  // --- Calling io_context. ---
  void drain();
  // Drops the calls waiting to be handed over, undelivered, with the coroutines waiting for them.
  void discard();

  Mailboxes& owner_;
  const std::uint64_t serial_;
  const boost::asio::io_context::executor_type caller_;

  // Under the channel's session mutex.
  std::vector<Delivery> staged_;
  bool staged_flag_ = false;  // listed among the mailboxes to flush

  // Shared.
  Mutex mutex_;
  std::vector<Delivery> shared_ GUARDED_BY(mutex_);
  bool drain_posted_ GUARDED_BY(mutex_) = false;

  // Calling io_context only: the batch being delivered (kept for its capacity).
  std::vector<Delivery> draining_;
};

// The channel's mailboxes, one per calling io_context, and those with staged events. Under the
// channel's session mutex, which the flush it posts takes as well.
class Mailboxes {
 public:
  Mailboxes(boost::asio::io_context& channel_context, Mutex& session_mutex)
      : channel_context_(channel_context), session_mutex_(session_mutex) {}

  // The mailbox of the io_context named `serial`, which `caller` (an io_context executor) runs
  // on; made on first use.
  Mailbox& of(std::uint64_t serial, const boost::asio::any_io_executor& caller) {
    for (const auto& mailbox : mailboxes_) {
      if (mailbox->serial() == serial) return *mailbox;
    }
    // An untracked executor: a mailbox left behind by an io_context that is gone never touches it.
    auto executor = caller.target<boost::asio::io_context::executor_type>()->context().get_executor();
    return *mailboxes_.emplace_back(std::make_shared<Mailbox>(*this, serial, executor));
  }

  // A mailbox has staged events: flushed once the channel's current handlers have run, so that
  // everything they produce goes over together.
  void mark(Mailbox& mailbox) {
    dirty_.push_back(&mailbox);
    if (flush_posted_ || held_) return;
    flush_posted_ = true;
    boost::asio::post(channel_context_, [this] {
      const MutexLock lock(session_mutex_);
      flush();
    });
  }

  // A calling thread's I/O step: the mailboxes are flushed at its end (release()) rather than
  // by a flush posted to the channel thread.
  void hold() noexcept { held_ = true; }
  void release() {
    held_ = false;
    flush();
  }

  void flush() {
    flush_posted_ = false;
    for (Mailbox* mailbox : dirty_) mailbox->flush();
    dirty_.clear();
  }

 private:
  boost::asio::io_context& channel_context_;
  Mutex& session_mutex_;
  std::vector<std::shared_ptr<Mailbox>> mailboxes_;
  std::vector<Mailbox*> dirty_;
  bool flush_posted_ = false;
  bool held_ = false;
};

inline void Mailbox::stage(std::shared_ptr<CallState> call, std::vector<CallEvent> events) {
  staged_.push_back(Delivery{std::move(call), std::move(events)});
  if (staged_flag_) return;
  staged_flag_ = true;
  owner_.mark(*this);
}

}  // namespace vantor::grpc::detail
