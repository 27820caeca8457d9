#include "server/http/leave_watch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vantor::server::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Bytes asked of the socket per read, as for a head.
constexpr std::size_t kReadSize = 4096;
}  // namespace

// What the watch's read completes into. The read holds a reference, so the state outlives a watch
// destroyed with a read pending; `socket` is used only while the watch is armed, and the watch
// disarms before it goes (the connection's socket outlives its watch).
struct LeaveWatch::State {
  explicit State(asio::ip::tcp::socket& watched) : socket(&watched) {}

  asio::ip::tcp::socket* socket;
  boost::beast::flat_buffer buffer;  // the connection's, while the watch holds it
  asio::cancellation_signal leaving;
  bool armed = false;
  bool holding = false;  // the watch holds the connection's buffer
  bool reading = false;  // a read of the watch's is pending
  bool gone = false;     // the client left while the watch was armed
};

LeaveWatch::LeaveWatch(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

LeaveWatch::~LeaveWatch() {
  state_->armed = false;
  if (state_->reading) {
    error_code ignored;
    state_->socket->cancel(ignored);
  }
}

asio::cancellation_slot LeaveWatch::slot() { return state_->leaving.slot(); }

void LeaveWatch::arm() { state_->armed = true; }

bool LeaveWatch::client_gone() const { return state_->gone; }

void LeaveWatch::read_from(boost::beast::flat_buffer& buffer) {
  if (!state_->armed || state_->holding) return;
  // A swap moves no bytes: the buffer's storage changes hands.
  swap(state_->buffer, buffer);
  state_->holding = true;
  read(state_);
}

void LeaveWatch::read(const std::shared_ptr<State>& state) {
  const std::size_t room = state->buffer.max_size() - state->buffer.size();
  // A client that has sent all the buffer holds can no longer be watched.
  if (room == 0) return;
  state->reading = true;
  auto into = state->buffer.prepare(std::min(room, kReadSize));
  state->socket->async_read_some(into, [state](error_code ec, std::size_t n) {
    state->reading = false;
    state->buffer.commit(n);
    if (!state->armed) return;
    if (!ec) return read(state);
    state->gone = true;
    state->leaving.emit(asio::cancellation_type::all);
  });
}

// The watch's read may have completed already, its handler not yet run: it is waited for, since it
// may still add bytes to the buffer. The cancelled read's handler is queued before the post, so one
// post is enough.
asio::awaitable<void> LeaveWatch::end(boost::beast::flat_buffer& buffer) {
  state_->armed = false;
  if (state_->reading) {
    error_code ignored;
    // Between the handler and the reply nothing else is pending on the socket.
    state_->socket->cancel(ignored);
    while (state_->reading) {
      const auto executor = state_->socket->get_executor();
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  if (state_->holding) {
    swap(state_->buffer, buffer);
    state_->holding = false;
  }
}

}  // namespace vantor::server::http::detail
