#include "grpc/socket_waker.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vantor::grpc::detail {

namespace asio = boost::asio;

// The wait on the interest set. It owns the descriptor that its io_context watches, so that the
// descriptor goes with the io_context: destroyed unrun, the wait tells the target that the waker
// is gone.
struct SocketWaker::Wait {
  std::shared_ptr<SocketWaker> waker;  // empty once moved from or run
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;

  Wait(std::shared_ptr<SocketWaker> w, std::unique_ptr<asio::posix::stream_descriptor> d)
      : waker(std::move(w)), descriptor(std::move(d)) {}
  Wait(Wait&&) noexcept = default;
  Wait& operator=(Wait&&) = delete;
  // Thread: waker's thread.
  ~Wait() {
    if (!waker) return;
    descriptor->release();  // the waker closes its set itself
    // A waker whose first wait failed to start was never handed out: no one to tell (make() may
    // run under the lock that the target takes to hear of the loss).
    if (waker->started_.load(std::memory_order_acquire)) waker->lost();
  }

  // Thread: any thread. The first wait starts in make(), the others on the waker's thread.
  static void start(std::shared_ptr<SocketWaker> waker, std::unique_ptr<asio::posix::stream_descriptor> descriptor) {
    auto& watched = *descriptor;
    asio::io_context& context = context_of(watched);
    watched.async_wait(asio::posix::descriptor_base::wait_read, Wait(std::move(waker), std::move(descriptor)));
    // A standing wait is no work of its io_context's: run() returns once nothing else is left.
    context.get_executor().on_work_finished();
  }

  // Thread: any thread.
  static asio::io_context& context_of(asio::posix::stream_descriptor& descriptor) {
    return static_cast<asio::io_context&>(asio::query(descriptor.get_executor(), asio::execution::context));
  }

  // Thread: waker's thread.
  void operator()(const boost::system::error_code& error) {
    const std::shared_ptr<SocketWaker> self = std::move(waker);
    std::unique_ptr<asio::posix::stream_descriptor> watched = std::move(descriptor);
    // The scheduler counts this completion as work done, though the wait never counted as work.
    context_of(*watched).get_executor().on_work_started();
    if (error || self->retired_.load(std::memory_order_acquire)) {
      watched->release();
      if (error) self->lost();
      return;
    }
    // Waiting again before the set is emptied: whatever becomes ready from now on wakes again.
    start(self, std::move(watched));
    std::array<epoll_event, 8> ready{};
    while (::epoll_wait(self->interest_, ready.data(), static_cast<int>(ready.size()), 0) ==
           static_cast<int>(ready.size())) {
    }
    if (self->own_target_ != nullptr) {
      self->own_target_->on_wake(*self);
    } else if (const std::shared_ptr<Target> target = self->target_.lock()) {
      target->on_wake(*self);
    }
  }
};

SocketWaker::SocketWaker(int interest, int retire_event, Target* own_target, std::weak_ptr<Target> target)
    : interest_(interest), retire_event_(retire_event), own_target_(own_target), target_(std::move(target)) {}

SocketWaker::~SocketWaker() {
  ::close(interest_);
  ::close(retire_event_);
}

std::shared_ptr<SocketWaker> SocketWaker::make(asio::io_context& context, std::weak_ptr<Target> target) {
  return make(context, nullptr, std::move(target));
}

std::shared_ptr<SocketWaker> SocketWaker::make_owned(asio::io_context& context, Target& owner) {
  return make(context, &owner, {});
}

std::shared_ptr<SocketWaker> SocketWaker::make(asio::io_context& context, Target* own_target,
                                               std::weak_ptr<Target> target) {
  const int interest = ::epoll_create1(EPOLL_CLOEXEC);
  if (interest < 0) return nullptr;
  const int retire_event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (retire_event < 0) {
    ::close(interest);
    return nullptr;
  }
  std::shared_ptr<SocketWaker> waker;
  try {
    waker = std::shared_ptr<SocketWaker>(new SocketWaker(interest, retire_event, own_target, std::move(target)));
  } catch (...) {
    ::close(interest);
    ::close(retire_event);
    throw;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = retire_event;
  if (::epoll_ctl(interest, EPOLL_CTL_ADD, retire_event, &event) != 0) return nullptr;
  boost::system::error_code error;
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(context);
  descriptor->assign(interest, error);
  if (error) return nullptr;
  Wait::start(waker, std::move(descriptor));
  waker->started_.store(true, std::memory_order_release);
  return waker;
}

bool SocketWaker::watch(int socket, std::uint32_t events, std::uint32_t before) noexcept {
  if (events == before) return true;
  if (gone()) return false;
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.fd = socket;
  const int operation = before == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  return ::epoll_ctl(interest_, operation, socket, &event) == 0;
}

void SocketWaker::retire() noexcept {
  retired_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(retire_event_, &one, sizeof(one));
}

void SocketWaker::lost() noexcept {
  gone_.store(true, std::memory_order_release);
  // An owner goes together with its io_context: nothing to tell it.
  if (own_target_ != nullptr) return;
  if (const std::shared_ptr<Target> target = target_.lock()) target->on_lost(*this);
}

}  // namespace vantor::grpc::detail
