// What the kernel says of a socket's sending side, read while the peer's acknowledgements arrive
// between any two system calls.
#include "grpc/tcp_progress.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>

namespace vantor::grpc::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback connection whose peer reads all the time, so that acknowledgements keep arriving
// while the writer, the only one to write, compares what the kernel says with what it wrote. The
// written offset may read high (an acknowledgement between the kernel's two figures), never low:
// the keepalive takes a PING as acknowledged once the acknowledged offset reaches it.
TEST(TcpProgress, TheWrittenOffsetNeverReadsBelowWhatWasWritten) {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket writer(context);
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();
  writer.non_blocking(true);

  std::atomic<bool> done{false};
  std::thread draining([&] {
    std::array<char, 4096> buffer{};
    while (!done.load(std::memory_order_relaxed)) {
      if (::recv(reader.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::yield();
    }
  });

  // The origin of the kernel's offsets (its count takes the connection's SYN in).
  const std::optional<TcpProgress> start = tcp_progress(writer.native_handle());
  ASSERT_TRUE(start);
  ASSERT_EQ(start->acknowledged, start->written);
  const std::array<char, 1024> chunk{};
  std::uint64_t written = start->written;
  int low = 0;
  int looks = 0;
  for (; looks < 200'000 && low == 0; ++looks) {
    const ssize_t sent = ::send(writer.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) written += static_cast<std::uint64_t>(sent);
    const std::optional<TcpProgress> progress = tcp_progress(writer.native_handle());
    ASSERT_TRUE(progress);
    EXPECT_LE(progress->acknowledged, written);
    if (progress->written < written) ++low;
  }
  done = true;
  draining.join();
  EXPECT_EQ(low, 0) << "the written offset read low at look " << looks << " of 200,000";
  EXPECT_GT(written, start->written);
}

}  // namespace
}  // namespace vantor::grpc::detail
