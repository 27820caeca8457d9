// The threading of the bench servers: one io_context and one SO_REUSEPORT listener per thread,
// so that the kernel spreads connections and nothing is shared. Runs until SIGINT or SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantor::bench {

using Listen = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor&)>;

inline void run_reuseport(const std::string& address, unsigned short port, int threads,
                          const Listen& listen) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // Contexts and acceptors are held by unique_ptr, so the references taken below stay valid as the
  // vectors grow.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (int i = 0; i < threads; ++i) {
    // A concurrency hint of 1 tells asio that only one thread runs this context.
    auto& context = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(context));
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor.bind(endpoint);
    acceptor.listen(1024);
    asio::co_spawn(context, listen(acceptor), asio::detached);
  }
  // Signals are watched on the first context only. Its handler stops every context, which ends
  // each run() and lets the joins below return.
  asio::signal_set signals(*contexts[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& c : contexts) c->stop();
  });
  std::vector<std::thread> pool;
  // Thread i runs context i, and the calling thread runs context 0 itself.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& t : pool) t.join();
}

}  // namespace vantor::bench
