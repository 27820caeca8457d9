// A number that names one io_context for as long as it exists, unlike its address, which a later
// io_context may reuse. Taken by the calling thread when it makes a call; the channel finds the
// caller's mailbox and waker by it.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstdint>

namespace vantor::grpc::detail {

class ContextSerial : public boost::asio::execution_context::service {
 public:
  using key_type = ContextSerial;
  static inline boost::asio::execution_context::id id;

  explicit ContextSerial(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), value(next().fetch_add(1, std::memory_order_relaxed)) {}

  const std::uint64_t value;

 private:
  void shutdown() override {}
  static std::atomic<std::uint64_t>& next() {
    static std::atomic<std::uint64_t> counter{1};
    return counter;
  }
};

}  // namespace vantor::grpc::detail
