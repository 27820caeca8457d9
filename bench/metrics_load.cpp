// Load driver for the metrics streams: opens CONNECTIONS connections to the server, first as idle
// keep-alive HTTP connections (one GET /v1/health each), then upgrades each of them to a metrics
// stream (Beast's WebSocket client on the same socket, the AuthMsg as its first message) and reads
// every message. The canned backend stamps each message with the time it sent it, so the driver
// knows how long each took to arrive. It reads the server's RSS and CPU time from /proc:
//   - RSS per idle connection, and per stream beyond the idle connection;
//   - during SECONDS of relaying: messages per second, server CPU time per relayed message, and
//     the delay from the backend to the client (median, 99th percentile, maximum, share within
//     100 ms);
//   - beside the streams, a trickle of REST calls (GET /v1/teams/{id}, REST_RATE a second in all,
//     on a few keep-alive connections of their own) and how they fared;
//   - the CPU time of each of the server's threads while relaying, busiest first, so that one can
//     tell whether the channel thread or a worker carries the streams' traffic;
//   - when strace is installed, after the measured time: which threads read the connection to the
//     user service (its recvfrom calls by thread over 3 s, traced while the streams go on).
//
//   metrics_load HOST PORT SERVER_PID CONNECTIONS SECONDS THREADS [REST_RATE]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t monotonic_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The name and the CPU time (user plus system, in clock ticks) in a /proc stat file, of a process
// or of one of its threads.
struct ThreadCpu {
  std::string name;
  unsigned long ticks = 0;
};
ThreadCpu cpu_ticks(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoul(field);
  }
  return {text.substr(open + 1, close - open - 1), ticks};
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(int pid) {
  return static_cast<double>(cpu_ticks("/proc/" + std::to_string(pid) + "/stat").ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time the process's threads spent runnable but waiting for a CPU, in seconds: on a shared machine
// this tells whether the delays below are the server's or the machine's.
double cpu_wait_seconds(int pid) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t run = 0, wait = 0;
    if (stat >> run >> wait) total += wait;
  }
  return static_cast<double>(total) / 1e9;
}

// Each thread of the process with its CPU time, by thread id.
std::map<int, ThreadCpu> thread_cpu(int pid) {
  std::map<int, ThreadCpu> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    threads[std::stoi(task.path().filename().string())] = cpu_ticks(task.path() / "stat");
  }
  return threads;
}

// Traces the server's recvfrom calls for 3 s (strace, which slows the traced calls down) and
// prints how many each thread made on the descriptor read most: the connection to the user
// service, which the server reads with recvfrom and nothing else with. Skipped without strace.
void trace_reads(int pid, const std::map<int, ThreadCpu>& threads) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) return;
  const std::filesystem::path trace =
      std::filesystem::temp_directory_path() / ("metrics_load_reads." + std::to_string(getpid()));
  const std::string command = "timeout -s INT 3 strace -f -qq -e trace=recvfrom -o " + trace.string() + " -p " +
                              std::to_string(pid) + " 2>/dev/null";
  [[maybe_unused]] const int traced = std::system(command.c_str());
  std::map<std::pair<int, int>, std::uint64_t> calls;  // by descriptor and thread
  std::map<int, std::uint64_t> by_descriptor;
  std::ifstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    int tid = 0, descriptor = 0;
    if (std::sscanf(line.c_str(), "%d recvfrom(%d,", &tid, &descriptor) != 2) continue;
    ++calls[{descriptor, tid}];
    ++by_descriptor[descriptor];
  }
  std::filesystem::remove(trace);
  if (by_descriptor.empty()) {
    std::cout << "recvfrom by thread: nothing traced (strace may not attach here)\n";
    return;
  }
  const int channel_socket =
      std::max_element(by_descriptor.begin(), by_descriptor.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  std::cout << "recvfrom on the user service's connection (descriptor " << channel_socket << ") over 3 s, by thread:";
  for (const auto& [key, count] : calls) {
    if (key.first != channel_socket) continue;
    const auto thread = threads.find(key.second);
    std::cout << " " << (thread == threads.end() ? std::string("?") : thread->second.name) << " (" << key.second
              << ") " << count << ";";
  }
  std::cout << "\n";
}

// Delays in steps of 100 us up to 2 s; one histogram per thread.
constexpr std::size_t kBuckets = 20'000;

struct Counters {
  std::atomic<int> idle{0};       // connections that got their health reply
  std::atomic<int> streaming{0};  // streams that received their first message
  std::atomic<int> failed{0};
  std::atomic<bool> go_upgrade{false};
  std::atomic<bool> measuring{false};
  std::atomic<bool> rest_calling{false};  // from the start of the measured time to the end of the trace
  std::atomic<bool> rest_done{false};
};

struct ThreadStats {
  std::vector<std::uint64_t> delays = std::vector<std::uint64_t>(kBuckets + 1);
  std::uint64_t messages = 0;  // while measuring
};

// The REST calls beside the streams, on one keep-alive connection: one call every `period` while
// measuring (and on while the reads are traced after it), each awaited before the next.
struct RestStats {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> micros{0};  // summed call times
  std::atomic<std::uint64_t> slowest{0};
};

asio::awaitable<void> rest_caller(tcp::endpoint server, std::chrono::microseconds period, Counters& counters,
                                  RestStats& stats) {
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  auto [ec] = co_await stream.socket().async_connect(server, kTuple);
  if (ec) {
    ++stats.failed;
    co_return;
  }
  http::request<http::empty_body> find(http::verb::get, "/v1/teams/5e8a1c3f-2b7d-4f6e-8a9c-100000000000", 11);
  find.set(http::field::host, "127.0.0.1");
  find.set(http::field::authorization, "Bearer bench");
  beast::flat_buffer buffer;
  while (!counters.rest_done.load()) {
    asio::steady_timer wait(stream.get_executor(), period);
    co_await wait.async_wait(kTuple);
    if (!counters.rest_calling.load()) continue;
    const std::uint64_t start = monotonic_micros();
    http::response<http::string_body> reply;
    auto [wec, wn] = co_await http::async_write(stream, find, kTuple);
    auto [rec, rn] = co_await http::async_read(stream, buffer, reply, kTuple);
    if (wec || rec || reply.result() != http::status::ok) {
      ++stats.failed;
      co_return;
    }
    if (!counters.measuring.load()) continue;
    const std::uint64_t took = monotonic_micros() - start;
    ++stats.calls;
    stats.micros += took;
    for (std::uint64_t slowest = stats.slowest.load(); took > slowest && !stats.slowest.compare_exchange_weak(slowest, took);) {
    }
  }
}

asio::awaitable<void> connection(tcp::endpoint server, std::string target, Counters& counters, ThreadStats& stats) {
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  auto [ec] = co_await stream.socket().async_connect(server, kTuple);
  if (ec) {
    ++counters.failed;
    co_return;
  }
  http::request<http::empty_body> health(http::verb::get, "/v1/health", 11);
  health.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  auto [wec, wn] = co_await http::async_write(stream, health, kTuple);
  auto [rec, rn] = co_await http::async_read(stream, buffer, reply, kTuple);
  if (wec || rec) {
    ++counters.failed;
    co_return;
  }
  ++counters.idle;
  while (!counters.go_upgrade.load()) {
    asio::steady_timer wait(stream.get_executor(), std::chrono::milliseconds(20));
    co_await wait.async_wait(kTuple);
  }
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, kTuple);
  if (hec) {
    ++counters.failed;
    co_return;
  }
  ws.text(true);
  std::string auth = R"({"authorization":"Bearer bench"})";
  auto [aec, an] = co_await ws.async_write(asio::buffer(auth), kTuple);
  if (aec) {
    ++counters.failed;
    co_return;
  }
  bool first = true;
  for (;;) {
    beast::flat_buffer message;
    auto [mec, mn] = co_await ws.async_read(message, kTuple);
    if (mec) {
      ++counters.failed;
      co_return;
    }
    const std::uint64_t now = monotonic_micros();
    if (first) {
      first = false;
      ++counters.streaming;
    }
    if (!counters.measuring.load(std::memory_order_relaxed)) continue;
    std::string_view text(static_cast<const char*>(message.data().data()), message.size());
    constexpr std::string_view key = R"("deviceCount":")";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) continue;
    std::uint64_t sent = 0;
    std::from_chars(text.data() + at + key.size(), text.data() + text.size(), sent);
    const std::uint64_t delay = now > sent ? now - sent : 0;
    ++stats.delays[std::min<std::uint64_t>(delay / 100, kBuckets)];
    ++stats.messages;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::cerr << "usage: metrics_load HOST PORT SERVER_PID CONNECTIONS SECONDS THREADS [REST_RATE]\n";
    return 2;
  }
  const tcp::endpoint server(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
  const int pid = std::atoi(argv[3]);
  const int connections = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  const int thread_count = std::max(1, std::atoi(argv[6]));
  const int rest_rate = argc == 8 ? std::max(0, std::atoi(argv[7])) : 0;
  // A few connections, so that the calls come through more than one of the server's workers.
  const int rest_connections = std::min(rest_rate, 4);

  Counters counters;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<ThreadStats> stats(static_cast<std::size_t>(thread_count));
  for (int t = 0; t < thread_count; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));

  const long rss_start = rss_kib(pid);
  for (int i = 0; i < connections; ++i) {
    const auto t = static_cast<std::size_t>(i % thread_count);
    asio::co_spawn(*contexts[t], connection(server, "/v1/teams/team-" + std::to_string(i) + "/metricsStream", counters, stats[t]),
                   asio::detached);
  }
  RestStats rest;
  for (int i = 0; i < rest_connections; ++i) {
    const auto period = std::chrono::microseconds(1'000'000LL * rest_connections / rest_rate);
    asio::co_spawn(*contexts[static_cast<std::size_t>(i % thread_count)], rest_caller(server, period, counters, rest),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  auto wait_for = [&](std::atomic<int>& count, const char* what) {
    for (int i = 0; i < 600 && count.load() + counters.failed.load() < connections; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << what << ": " << count.load() << " of " << connections << " (" << counters.failed.load()
              << " failed)\n";
  };
  wait_for(counters.idle, "idle keep-alive connections");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_idle = rss_kib(pid);
  counters.go_upgrade = true;
  wait_for(counters.streaming, "metrics streams relaying");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_streams = rss_kib(pid);

  const double cpu_before = cpu_seconds(pid);
  const double driver_before = cpu_seconds(getpid());
  const double wait_before = cpu_wait_seconds(pid);
  const std::map<int, ThreadCpu> threads_before = thread_cpu(pid);
  const auto start = std::chrono::steady_clock::now();
  counters.measuring = true;
  counters.rest_calling = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counters.measuring = false;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double driver_cpu = cpu_seconds(getpid()) - driver_before;
  const double cpu_wait = cpu_wait_seconds(pid) - wait_before;
  const std::map<int, ThreadCpu> threads_after = thread_cpu(pid);
  const long rss_end = rss_kib(pid);
  trace_reads(pid, threads_after);
  counters.rest_done = true;
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> delays(kBuckets + 1);
  std::uint64_t messages = 0;
  for (const auto& s : stats) {
    messages += s.messages;
    for (std::size_t i = 0; i <= kBuckets; ++i) delays[i] += s.delays[i];
  }
  auto percentile = [&](double p) {
    const auto wanted = static_cast<std::uint64_t>(p * static_cast<double>(messages));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i <= kBuckets; ++i) {
      seen += delays[i];
      if (seen > wanted) return static_cast<double>(i) / 10.0;  // ms
    }
    return static_cast<double>(kBuckets) / 10.0;
  };
  std::uint64_t within = 0;
  for (std::size_t i = 0; i < 1000; ++i) within += delays[i];
  double max_ms = 0;
  for (std::size_t i = kBuckets + 1; i-- > 0;) {
    if (delays[i] != 0) {
      max_ms = static_cast<double>(i + 1) / 10.0;
      break;
    }
  }
  // Each thread's share while relaying, busiest first.
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [tid, after] : threads_after) {
    const auto before = threads_before.find(tid);
    const unsigned long ticks = after.ticks - (before == threads_before.end() ? 0 : before->second.ticks);
    busy.emplace_back(static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)),
                      after.name + " (" + std::to_string(tid) + ")");
  }
  std::sort(busy.begin(), busy.end(), std::greater<>());
  std::cout << "server CPU by thread (s):";
  for (const auto& [seconds_used, name] : busy) {
    if (seconds_used > 0) std::cout << " " << name << " " << seconds_used << ";";
  }
  std::cout << "\n";
  // The channel thread names itself; every other thread of the server is a worker, the accept
  // thread or the main thread.
  const auto channel_thread = std::find_if(busy.begin(), busy.end(), [](const auto& entry) {
    return entry.second.starts_with("vantor-channel");
  });
  const auto busiest_other = std::find_if(busy.begin(), busy.end(), [](const auto& entry) {
    return !entry.second.starts_with("vantor-channel");
  });
  if (channel_thread != busy.end() && busiest_other != busy.end()) {
    std::cout << "channel thread " << channel_thread->first << " s, busiest other thread " << busiest_other->first
              << " s (" << busiest_other->second << ")\n";
  }
  if (rest_rate > 0) {
    const std::uint64_t calls = rest.calls.load();
    std::cout << "REST calls beside the streams: " << calls << " (" << rest.failed.load() << " failed), mean "
              << (calls == 0 ? 0.0 : static_cast<double>(rest.micros.load()) / static_cast<double>(calls) / 1000.0)
              << " ms, slowest " << static_cast<double>(rest.slowest.load()) / 1000.0 << " ms\n";
  }
  const int streams = counters.streaming.load();
  std::cout << "server RSS: " << rss_start << " KiB at start, " << rss_idle << " KiB with the idle connections, "
            << rss_streams << " KiB relaying, " << rss_end << " KiB at the end\n";
  if (connections > 0 && streams > 0) {
    std::cout << "RSS per idle connection: " << static_cast<double>(rss_idle - rss_start) / connections << " KiB\n";
    std::cout << "RSS per stream beyond its idle connection: "
              << static_cast<double>(rss_streams - rss_idle) / streams << " KiB\n";
  }
  std::cout << "relayed: " << messages << " messages in " << elapsed << " s = "
            << static_cast<double>(messages) / elapsed << " messages/s\n";
  if (messages > 0) {
    std::cout << "server CPU: " << cpu << " s = " << cpu * 1e6 / static_cast<double>(messages)
              << " us per relayed message (the driver used " << driver_cpu << " s of CPU on " << thread_count
              << " threads); the server's threads waited " << cpu_wait << " s for a CPU\n";
    std::cout << "delay backend -> client: median " << percentile(0.5) << " ms, p99 " << percentile(0.99)
              << " ms, max " << (max_ms >= kBuckets / 10.0 ? ">= 2000" : std::to_string(max_ms)) << " ms; "
              << 100.0 * static_cast<double>(within) / static_cast<double>(messages) << "% within 100 ms\n";
  }
  return counters.failed.load() == 0 && rest.failed.load() == 0 ? 0 : 1;
}
