#include "server/http/idle_connections.h"

namespace vantor::server::http::detail {
namespace {

// Connections that turn out to have something in progress (their client's bytes came a moment
// ago) are passed over; past this many the worker gives up for now rather than walk its list.
constexpr int kMostPassedOver = 16;

}  // namespace

void IdleConnections::add(IdleConnection& connection, std::chrono::steady_clock::time_point since) {
  connection.since_ = since;
  list_.push_back(connection);
  if (&list_.front() == &connection) publish();
}

void IdleConnections::remove(IdleConnection& connection) {
  if (!connection.hook_.is_linked()) return;
  const bool longest = &list_.front() == &connection;
  list_.erase(list_.iterator_to(connection));
  if (longest) publish();
}

bool IdleConnections::make_room() {
  auto at = list_.begin();
  for (int passed_over = 0; at != list_.end() && passed_over < kMostPassedOver; ++passed_over) {
    IdleConnection& connection = *at;
    const bool longest = at == list_.begin();
    at = list_.erase(at);
    if (connection.make_room()) {
      if (longest) publish();
      return true;
    }
    list_.insert(at, connection);  // back in its place
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> IdleConnections::longest_idle_since() const {
  const auto since = longest_idle_since_.load(std::memory_order_relaxed);
  if (since == kNone) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

void IdleConnections::publish() {
  longest_idle_since_.store(list_.empty() ? kNone : list_.front().since_.time_since_epoch().count(),
                            std::memory_order_relaxed);
}

}  // namespace vantor::server::http::detail
