// Unary FindTeam round trips through our UserClient and through grpc++'s own client, against the
// same canned-reply HTTP/2 backend (nghttpd serving a fixed framed reply with the trailer
// "grpc-status: 0"), with 1 and with 64 calls in flight on one connection.
//
//   build/bench/user_client_bench
//
// Each benchmark iteration completes 64 calls: 64 sequential calls at concurrency 1, or 64 calls
// started together at concurrency 64. "calls/s" is wall-clock throughput; "cpu_us/call" is the CPU
// time of this whole process (every thread, user and system) per call; nghttpd runs apart.
#include "fakes/io_threads.h"
#include "grpc/user_client.h"
#include "vantor/user/v1/user.grpc.pb.h"
#include "vantor/user/v1/user.pb.h"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so that nghttpd inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace v1 = vantor::user::v1;
using vantor::grpc::Channel;
using vantor::grpc::Result;
using vantor::grpc::UserClient;

// Each benchmark splits these calls over its in-flight loops, and each loop makes
// kCallsPerIteration / concurrency calls: 1 loop of 64 calls, or 64 loops of 1 call.
constexpr int kCallsPerIteration = 64;

#ifndef VANTOR_NGHTTPD
// The default program name, which the build can override; posix_spawnp looks it up on PATH.
#define VANTOR_NGHTTPD "nghttpd"
#endif

// nghttpd returns this message for every FindTeam call, whatever the request holds.
v1::FindTeamResponse canned_reply() {
  v1::FindTeamResponse reply;
  reply.mutable_team()->set_id("0b6f7a52-9a5e-4b8c-8f57-3a0c3b1d2e4f");
  reply.mutable_team()->set_name("Benchmark team");
  reply.mutable_team()->set_description("A team as the user service returns one");
  return reply;
}

// nghttpd on 127.0.0.1, serving the framed FindTeam reply at the method's path.
class CannedBackend {
 public:
  // Writes the reply file, starts nghttpd on a free port and blocks until that port accepts
  // connections, so the object is ready to use once it is built.
  CannedBackend() {
    char dir_template[] = "/tmp/vantor-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = dir_template;
    std::filesystem::create_directories(root_ / "vantor.user.v1.User");
    std::string body = canned_reply().SerializeAsString();
    // The gRPC message frame is a zero compression-flag byte followed by the body length as 4
    // big-endian bytes. For example, a 60-byte body gets the prefix 00 00 00 00 3C.
    const auto size = static_cast<std::uint32_t>(body.size());
    const char prefix[5] = {0, static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    std::ofstream(root_ / "vantor.user.v1.User" / "FindTeam", std::ios::binary) << std::string(prefix, 5) << body;

    // free_port binds port 0 so the kernel picks one. Its acceptor closes on return, which leaves
    // the port for nghttpd to bind.
    port_ = free_port();
    const std::string port = std::to_string(port_);
    const std::string root = root_.string();
    // nghttpd serves the files under -d by request path, so /vantor.user.v1.User/FindTeam maps to
    // the file written above, and every response carries the given trailer.
    const char* argv[] = {VANTOR_NGHTTPD, "--no-tls", "-d", root.c_str(), "--trailer", "grpc-status: 0",
                          "--address", "127.0.0.1", port.c_str(), nullptr};
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start nghttpd (Debian package nghttp2-server)");
    }
    // posix_spawnp returns before nghttpd has bound its port. Without this wait, the first
    // benchmark could fail to connect.
    wait_until_listening();
  }
  // Stops nghttpd, reaps it so no zombie process remains, then deletes the temporary directory.
  ~CannedBackend() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(root_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  static std::uint16_t free_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
  void wait_until_listening() const {
    asio::io_context context;
    // 200 attempts, 10 ms apart, give nghttpd about two seconds to start listening.
    for (int attempt = 0; attempt < 200; ++attempt) {
      asio::ip::tcp::socket socket(context);
      boost::system::error_code error;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nghttpd did not start listening");
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

// A function-local static: one nghttpd serves the whole run. It starts when the first benchmark
// asks for its port and stops at process exit.
CannedBackend& backend() {
  static CannedBackend instance;
  return instance;
}

// Sums user and system time over all threads of the process, converted to seconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// For example, 1000 iterations make 64000 calls; 3.2 s of CPU since cpu_start then gives 50
// cpu_us/call. kIsRate divides the call count by the elapsed time, which is wall time because of
// UseRealTime.
void report(benchmark::State& state, double cpu_start) {
  const auto calls = static_cast<double>(state.iterations() * kCallsPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.counters["cpu_us/call"] = (process_cpu_seconds() - cpu_start) * 1e6 / calls;
}

// --- our client: coroutines on two worker threads, one shared channel ---

void BM_UserClientFindTeam(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  // Two worker threads; coroutine i runs on worker i % 2.
  vantor::fakes::IoThreads workers(2);
  const Channel channel = Channel::open("http://127.0.0.1:" + std::to_string(backend().port())).value();
  // Connecting before the timed loop makes a missing server skip the benchmark instead of counting
  // every call as a failure.
  if (!channel.connect().ok()) {
    state.SkipWithError("cannot connect to nghttpd");
    return;
  }
  v1::FindTeamRequest request;
  request.set_id("0b6f7a52-9a5e-4b8c-8f57-3a0c3b1d2e4f");
  std::atomic<int> failures{0};

  // Each coroutine builds its own UserClient over the shared channel. Only the coroutine whose
  // decrement takes remaining from 1 to 0 fulfils the promise, so done is set once per iteration.
  const auto loop = [&](int calls, std::atomic<int>& remaining,
                        std::promise<void>& done) -> asio::awaitable<void> {
    UserClient client(channel);
    for (int i = 0; i < calls; ++i) {
      const Result<v1::FindTeamResponse> reply = co_await client.find_team(request);
      if (!reply.ok()) failures.fetch_add(1, std::memory_order_relaxed);
    }
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.set_value();
  };

  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    // The counter and promise are made fresh each iteration. The coroutines hold them by
    // reference, and the wait below keeps them in scope until the last coroutine has set done.
    std::atomic<int> remaining{concurrency};
    std::promise<void> done;
    for (int i = 0; i < concurrency; ++i) {
      asio::co_spawn(workers.context(i % workers.size()), loop(kCallsPerIteration / concurrency, remaining, done),
                     asio::detached);
    }
    done.get_future().wait();
  }
  report(state, cpu_start);
  // Failures are checked only after reporting, so the counters are still recorded but the run is
  // marked as errored.
  if (failures.load() != 0) state.SkipWithError("calls failed");
}

// --- grpc++'s client: its callback API, each in-flight call chaining the next ---

void BM_GrpcppFindTeam(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  const auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(backend().port()),
                                           ::grpc::InsecureChannelCredentials());
  const auto stub = v1::User::NewStub(channel);
  v1::FindTeamRequest request;
  request.set_id("0b6f7a52-9a5e-4b8c-8f57-3a0c3b1d2e4f");
  std::atomic<int> failures{0};

  // One chain of calls. Each completion callback starts the next call until left reaches zero, so
  // a Loop has at most one call in flight.
  struct Loop {
    v1::User::Stub* stub;
    const v1::FindTeamRequest* request;
    std::atomic<int>* failures;
    std::atomic<int>* remaining;
    std::promise<void>* done;
    int left = 0;
    std::unique_ptr<::grpc::ClientContext> context;
    v1::FindTeamResponse reply;

    void next() {
      // A grpc::ClientContext serves only one call, so each call gets a new one.
      context = std::make_unique<::grpc::ClientContext>();
      stub->async()->FindTeam(context.get(), request, &reply, [this](const ::grpc::Status& status) {
        if (!status.ok()) failures->fetch_add(1, std::memory_order_relaxed);
        if (--left > 0) {
          next();
        } else if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) {
          done->set_value();
        }
      });
    }
  };

  // Built once and never resized, so the `this` pointer that each callback captures stays valid.
  std::vector<Loop> loops(static_cast<std::size_t>(concurrency));
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    std::atomic<int> remaining{concurrency};
    std::promise<void> done;
    for (Loop& loop : loops) {
      // Reset each iteration so that the loops point at this iteration's remaining and done and
      // start with their full share of calls.
      loop = Loop{stub.get(), &request, &failures, &remaining, &done, kCallsPerIteration / concurrency, {}, {}};
    }
    for (Loop& loop : loops) loop.next();
    done.get_future().wait();
  }
  report(state, cpu_start);
  if (failures.load() != 0) state.SkipWithError("calls failed");
}

// The Arg value is the concurrency. Each case runs for at least 2 s of wall time.
BENCHMARK(BM_UserClientFindTeam)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GrpcppFindTeam)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
