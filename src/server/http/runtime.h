// The worker threads: one io_context and one thread each, started before anything else runs, so
// that a process that cannot start its threads stops at once.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vantor::server::http {

// The number of CPUs this process may run on (its affinity mask, so that taskset is honoured),
// at least 1.
unsigned available_cpus();

class Runtime {
 public:
  // Starts `workers` threads, each running its own io_context until stop(). Throws
  // std::system_error when a thread or its io_context's descriptors cannot be made (the threads
  // already started are stopped).
  explicit Runtime(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return workers_.size(); }
  boost::asio::io_context& worker(std::size_t index) { return workers_[index]->ioc; }

  // Stops every io_context (pending work is abandoned) and joins the threads. Idempotent.
  void stop();

 private:
  struct Worker {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vantor::server::http
