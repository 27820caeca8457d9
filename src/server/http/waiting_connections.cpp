#include "server/http/waiting_connections.h"

namespace vantor::server::http::detail {
namespace {

// Connections whose client's bytes turn out to have come a moment ago are passed over; past this
// many the worker gives up for now rather than walk its list.
constexpr int kMostPassedOver = 16;

}  // namespace

void WaitingConnections::add(WaitingConnection& connection, std::chrono::steady_clock::time_point since) {
  connection.since_ = since;
  connection.list_ = this;
  list_.push_back(connection);
  if (&list_.front() == &connection) publish();
}

void WaitingConnections::remove(WaitingConnection& connection) {
  if (connection.list_ != this) return;
  const bool longest = &list_.front() == &connection;
  list_.erase(list_.iterator_to(connection));
  connection.list_ = nullptr;
  if (longest) publish();
}

bool WaitingConnections::make_room() {
  auto at = list_.begin();
  for (int passed_over = 0; at != list_.end() && passed_over < kMostPassedOver; ++passed_over) {
    WaitingConnection& connection = *at;
    const bool longest = at == list_.begin();
    at = list_.erase(at);
    connection.list_ = nullptr;
    if (connection.make_room()) {
      if (longest) publish();
      return true;
    }
    list_.insert(at, connection);  // back in its place
    connection.list_ = this;
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> WaitingConnections::longest_waiting_since() const {
  const auto since = longest_waiting_since_.load(std::memory_order_relaxed);
  if (since == kNone) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

void WaitingConnections::publish() {
  longest_waiting_since_.store(list_.empty() ? kNone : list_.front().since_.time_since_epoch().count(),
                               std::memory_order_relaxed);
}

}  // namespace vantor::server::http::detail
