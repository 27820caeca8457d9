// The wakers that let a calling thread read the channel socket: who is woken, when a wait is
// released, and what happens when the io_context goes first.
#include "grpc/socket_waker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace vantor::grpc::detail {
namespace {

using namespace std::chrono_literals;

struct CountingTarget final : SocketWaker::Target {
  void on_wake(SocketWaker& /*waker*/) override { ++wakes; }
  void on_lost(SocketWaker& /*waker*/) override { ++losses; }
  int wakes = 0;
  int losses = 0;
};

// A connected socket pair: `ours` is watched, `peer` writes to it.
class SocketWakerTest : public testing::Test {
 protected:
  SocketWakerTest() {
    std::array<int, 2> pair{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()), 0);
    ours = pair[0];
    peer = pair[1];
  }
  ~SocketWakerTest() override {
    ::close(ours);
    ::close(peer);
  }
  void send_byte() const { ASSERT_EQ(::write(peer, "x", 1), 1); }
  // Runs one handler of `context` if one comes within a short time.
  static std::size_t run_one(boost::asio::io_context& context) {
    const auto guard = boost::asio::make_work_guard(context);
    context.restart();
    return context.run_one_for(200ms);
  }

  int ours = -1;
  int peer = -1;
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
};

TEST_F(SocketWakerTest, OnlyTheWakerWatchingASocketIsWokenByIt) {
  boost::asio::io_context first;
  boost::asio::io_context second;
  const auto first_waker = SocketWaker::make(first, target);
  const auto second_waker = SocketWaker::make(second, target);
  ASSERT_TRUE(first_waker && second_waker);
  ASSERT_TRUE(first_waker->watch(ours, EPOLLIN, 0));
  send_byte();
  EXPECT_EQ(run_one(second), 0U);
  EXPECT_EQ(run_one(first), 1U);
  EXPECT_EQ(target->wakes, 1);

  // Moved while the byte is still unread: the new waker is woken at once, the old one no more.
  ASSERT_TRUE(first_waker->watch(ours, 0, EPOLLIN));
  ASSERT_TRUE(second_waker->watch(ours, EPOLLIN, 0));
  EXPECT_EQ(run_one(second), 1U);
  EXPECT_EQ(target->wakes, 2);
  send_byte();
  EXPECT_EQ(run_one(first), 0U);
  EXPECT_EQ(run_one(second), 1U);
  EXPECT_EQ(target->wakes, 3);
}

TEST_F(SocketWakerTest, AStandingWaitKeepsNoIoContextRunning) {
  boost::asio::io_context context;
  const auto waker = SocketWaker::make(context, target);
  ASSERT_TRUE(waker);
  ASSERT_TRUE(waker->watch(ours, EPOLLIN, 0));
  // With nothing else to do, run() returns at once, before and after a wake.
  EXPECT_EQ(context.run_for(5s), 0U);
  send_byte();
  EXPECT_EQ(run_one(context), 1U);
  context.restart();
  EXPECT_EQ(context.run_for(5s), 0U);
  EXPECT_EQ(target->wakes, 1);
}

TEST_F(SocketWakerTest, AnIoContextDestroyedFirstLeavesAWakerThatIsGone) {
  std::shared_ptr<SocketWaker> waker;
  {
    boost::asio::io_context context;
    waker = SocketWaker::make(context, target);
    ASSERT_TRUE(waker);
    ASSERT_TRUE(waker->watch(ours, EPOLLIN, 0));
    EXPECT_FALSE(waker->gone());
  }
  EXPECT_EQ(target->losses, 1);
  EXPECT_TRUE(waker->gone());
  EXPECT_FALSE(waker->watch(ours, 0, EPOLLIN));
  // A target that has gone already is not told.
  boost::asio::io_context context;
  std::weak_ptr<SocketWaker> unowned = SocketWaker::make(context, std::weak_ptr<CountingTarget>{});
  EXPECT_FALSE(unowned.expired());  // the wait holds it
}

TEST_F(SocketWakerTest, RetiringEndsTheWaitAndFreesTheWaker) {
  boost::asio::io_context context;
  std::weak_ptr<SocketWaker> held;
  {
    const auto waker = SocketWaker::make(context, target);
    ASSERT_TRUE(waker);
    ASSERT_TRUE(waker->watch(ours, EPOLLIN, 0));
    held = waker;
    waker->retire();
  }
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(run_one(context), 1U);
  EXPECT_TRUE(held.expired());
  send_byte();
  EXPECT_EQ(run_one(context), 0U);
  EXPECT_EQ(target->wakes, 0);
  EXPECT_EQ(target->losses, 0);
}

}  // namespace
}  // namespace vantor::grpc::detail
