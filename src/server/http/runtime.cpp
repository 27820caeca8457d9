#include "server/http/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <sched.h>

namespace vantor::server::http {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

Runtime::Runtime(unsigned workers) {
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      auto worker = std::make_unique<Worker>();
      auto* ioc = &worker->ioc;
      // The io_context makes its reactor (three descriptors) with its first socket or timer. Made
      // here, a process short of descriptors stops at start; made later, by the first connection
      // a worker is handed, it would throw out of the accept loop and end the process.
      boost::asio::steady_timer reactor_now(*ioc);
      worker->thread = std::thread([ioc] { ioc->run(); });
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  for (auto& worker : workers_) {
    worker->guard.reset();
    worker->ioc.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace vantor::server::http
