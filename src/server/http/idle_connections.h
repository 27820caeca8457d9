// A worker's connections that have nothing in progress, longest-idle first, so that a full table of
// connections can make room for a new one. Internal to the HTTP layer.
#pragma once

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

namespace vantor::server::http::detail {

// A connection that may wait without anything in progress: between requests, before its first,
// or upgraded and waiting for its client's first message.
class IdleConnection {
 public:
  virtual ~IdleConnection() = default;

  // The server is at its limit of open connections and this one is the longest-idle: it closes
  // now, its socket at once, and gives up its place under the limit before it returns. False
  // when it has something in progress after all (its client's bytes have arrived), and then
  // nothing changes. Runs on the connection's worker thread.
  virtual bool make_room() = 0;

 protected:
  IdleConnection() = default;
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  friend class IdleConnections;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
  std::chrono::steady_clock::time_point since_;
};

// One worker's idle connections. Touched on the worker's thread, but for longest_idle_since(),
// which the accept thread reads: one atomic, written only when the longest-idle connection
// changes, so that finding the longest-idle connection of the whole server costs a load per worker
// and its upkeep no lock.
class IdleConnections {
 public:
  // `since`: now, or a moment ago on this thread (connections become idle in the order of their
  // times, so the list stays in that order).
  void add(IdleConnection& connection, std::chrono::steady_clock::time_point since);
  // Nothing when it is not idle.
  void remove(IdleConnection& connection);

  // Closes the longest-idle connection that has nothing in progress; false when there is none.
  bool make_room();

  // When the longest-idle connection became idle; nothing when none is. Any thread.
  std::optional<std::chrono::steady_clock::time_point> longest_idle_since() const;

 private:
  static constexpr auto kNone = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  void publish();

  boost::intrusive::list<IdleConnection,
                         boost::intrusive::member_hook<IdleConnection, decltype(IdleConnection::hook_),
                                                       &IdleConnection::hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
  std::atomic<std::chrono::steady_clock::rep> longest_idle_since_{kNone};
};

}  // namespace vantor::server::http::detail
