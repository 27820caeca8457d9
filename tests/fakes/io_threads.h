// Worker threads shaped like the server's: one io_context and one thread each. Tests run client
// coroutines on them and wait for the outcome with a time limit.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantor::fakes {

class IoThreads {
 public:
  explicit IoThreads(int count) {
    for (int i = 0; i < count; ++i) {
      auto& context = contexts_.emplace_back();
      guards_.emplace_back(context.get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([&context] { context.run(); });
  }
  ~IoThreads() {
    for (auto& context : contexts_) context.stop();
    for (auto& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  [[nodiscard]] int size() const noexcept { return static_cast<int>(contexts_.size()); }
  boost::asio::io_context& context(int index) { return contexts_.at(static_cast<std::size_t>(index)); }

  // Starts `operation` on worker `index`; the future holds its result.
  template <class T>
  std::future<T> spawn(int index, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(context(index), std::move(operation), boost::asio::use_future);
  }

  // Runs `operation` on worker `index` and waits for it (at most `limit`).
  template <class T>
  T run(int index, boost::asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return wait(spawn(index, std::move(operation)), limit);
  }

  template <class T>
  static T wait(std::future<T> future, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation timed out");
    return future.get();
  }

 private:
  std::deque<boost::asio::io_context> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace vantor::fakes
