// A worker's connections that wait for their client in a way that a full table of connections may
// end, longest-waiting first, so that it can make room for a new one. Internal to the HTTP layer.
#pragma once

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

namespace vantor::server::http::detail {

class WaitingConnections;

// A connection that may be closed for a new one while it waits: with nothing in progress (between
// requests, before its first, or upgraded and waiting for its client's first message), or while
// its request head arrives. In one worker's list of either kind at most, at a time.
class WaitingConnection {
 public:
  virtual ~WaitingConnection() = default;

  // The server is at its limit of open connections and this one has waited longest: it closes
  // now, its socket at once, and gives up its place under the limit before it returns. False
  // when its client's bytes have come after all (they may begin a request, or end its head), and
  // then nothing changes. Runs on the connection's worker thread.
  virtual bool make_room() = 0;

 protected:
  WaitingConnection() = default;
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;

 private:
  friend class WaitingConnections;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
  std::chrono::steady_clock::time_point since_;
  WaitingConnections* list_ = nullptr;  // the one it is in
};

// One worker's connections of one kind of wait. Touched on the worker's thread, but for
// longest_waiting_since(), which the accept thread reads: one atomic, written only when the
// longest-waiting connection changes, so that finding the longest-waiting connection of the whole
// server costs a load per worker and its upkeep no lock.
class WaitingConnections {
 public:
  // `since`: now, or a moment ago on this thread (connections begin to wait in the order of their
  // times, so the list stays in that order).
  void add(WaitingConnection& connection, std::chrono::steady_clock::time_point since);
  // Nothing when it is not in this list.
  void remove(WaitingConnection& connection);

  // Closes the longest-waiting connection whose client's bytes have not come; false when there
  // is none.
  bool make_room();

  // When the longest-waiting connection began to wait; nothing when none does. Any thread.
  std::optional<std::chrono::steady_clock::time_point> longest_waiting_since() const;

 private:
  static constexpr auto kNone = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  void publish();

  boost::intrusive::list<WaitingConnection,
                         boost::intrusive::member_hook<WaitingConnection, decltype(WaitingConnection::hook_),
                                                       &WaitingConnection::hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
  std::atomic<std::chrono::steady_clock::rep> longest_waiting_since_{kNone};
};

}  // namespace vantor::server::http::detail
