// The watch for a client's leaving: what it reads comes back to the connection's buffer, a client
// that leaves cancels what the connection awaits, and a watch destroyed with its read pending
// leaves nothing that the read's completion could touch (the sanitized build checks the last).
#include "server/http/leave_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vantor::server::http::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kBufferLimit = 64 * 1024;

std::string text_of(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A connected pair on loopback: `server` is the connection's end, `client` the client's; `buffer`
// is the connection's.
struct Pair {
  Pair() {
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Runs the loop until `done` holds, for at most a few seconds.
  template <class Done>
  void run_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      ioc.restart();  // a loop that ran out of work stays stopped until restarted
      ioc.run_for(10ms);
    }
  }
  // Runs the loop long enough for loopback bytes to arrive and be read.
  void settle() {
    ioc.restart();
    ioc.run_for(100ms);
  }

  // The watch's end, run to completion.
  void end(LeaveWatch& watch) {
    bool ended = false;
    asio::co_spawn(ioc, watch.end(buffer), [&](std::exception_ptr) { ended = true; });
    run_until([&] { return ended; });
    ASSERT_TRUE(ended);
  }

  asio::io_context ioc;
  asio::ip::tcp::socket server{ioc};
  asio::ip::tcp::socket client{ioc};
  boost::beast::flat_buffer buffer{kBufferLimit};
};

TEST(LeaveWatch, WhatTheClientSendsMeanwhileComesBackToTheBuffer) {
  Pair pair;
  LeaveWatch watch(pair.server);
  pair.buffer.commit(asio::buffer_copy(pair.buffer.prepare(4), asio::buffer("GET ", 4)));
  watch.arm();
  watch.read_from(pair.buffer);
  asio::write(pair.client, asio::buffer(std::string_view("/next HTTP/1.1\r\n")));
  pair.settle();
  pair.end(watch);
  EXPECT_FALSE(watch.client_gone());
  EXPECT_EQ(text_of(pair.buffer), "GET /next HTTP/1.1\r\n");
  EXPECT_EQ(pair.buffer.max_size(), kBufferLimit);
}

TEST(LeaveWatch, AnUnarmedWatchLeavesTheBufferAlone) {
  Pair pair;
  LeaveWatch watch(pair.server);
  pair.buffer.commit(asio::buffer_copy(pair.buffer.prepare(3), asio::buffer("abc", 3)));
  watch.read_from(pair.buffer);
  EXPECT_EQ(text_of(pair.buffer), "abc");
  pair.end(watch);
  EXPECT_EQ(text_of(pair.buffer), "abc");
}

// Both ways a client leaves: closing, and shutting only its sending side.
TEST(LeaveWatch, AClientThatLeavesCancelsWhatTheConnectionAwaits) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "shutdown");
    Pair pair;
    LeaveWatch watch(pair.server);
    std::optional<boost::system::error_code> waited;
    auto wait = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(pair.ioc, 1h);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      waited = ec;
    };
    asio::co_spawn(pair.ioc, wait(), asio::bind_cancellation_slot(watch.slot(), asio::detached));
    watch.arm();
    watch.read_from(pair.buffer);
    asio::write(pair.client, asio::buffer(std::string_view("x")));
    if (close) {
      pair.client.close();
    } else {
      pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    }
    pair.run_until([&] { return waited.has_value(); });
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, asio::error::operation_aborted);
    EXPECT_TRUE(watch.client_gone());

    pair.end(watch);
    EXPECT_EQ(text_of(pair.buffer), "x");
  }
}

// The connection's coroutine can end with the watch armed and reading (a throw between the two);
// the read completes afterwards, into the watch's own state.
TEST(LeaveWatch, AWatchDestroyedWithItsReadPendingLeavesNothingBehind) {
  for (const bool client_writes : {true, false}) {
    SCOPED_TRACE(client_writes ? "client writes" : "socket closed");
    Pair pair;
    auto watch = std::make_unique<LeaveWatch>(pair.server);
    watch->arm();
    watch->read_from(pair.buffer);
    watch.reset();
    if (client_writes) {
      asio::write(pair.client, asio::buffer(std::string_view("late bytes")));
      pair.client.close();
    } else {
      pair.server.close();
    }
    pair.settle();
    EXPECT_TRUE(pair.ioc.stopped());  // the read has completed: nothing is left pending
  }
}

}  // namespace
}  // namespace vantor::server::http::detail
