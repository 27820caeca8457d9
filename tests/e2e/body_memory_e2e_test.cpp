// The memory that request bodies hold, through the real binary: upload forms that inflate as far
// as their coding allows draw on the same process-wide budget as JSON bodies, and what they took
// goes back to the system once their clients have left; the documents read from JSON bodies and
// the frames of WebSocket clients draw on it too. Figures come from /proc; every wait is bounded
// and only a bound is asserted.
#include "held_files.h"
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// The server's budget for bodies in memory (README, "Server limits").
constexpr std::size_t kBodyBudget = 64 * kMiB;

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A zstd block header: its size, its type (0 raw, 1 RLE) and whether it is the frame's last.
std::string block_header(std::uint32_t size, unsigned type) {
  const std::uint32_t value = size << 3 | type << 1;
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value >> 16)};
}

// The start of a zstd frame with an 8 MiB window (the largest the server accepts) that carries a
// form's first part, named "other", and then its content in units of 1 KiB that each decode to
// 7.5 MiB: sixty RLE blocks of 128 KiB and a raw block of padding. That is just under the 8 MiB
// that a KiB received may decode to, and the stream never ends.
std::string inflating_form(std::string_view boundary, std::size_t units) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += '\x00';  // no checksum, no content size, a window descriptor
  frame += '\x68';  // window: 2^(10 + 13) bytes
  const std::string head = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n";
  frame += block_header(static_cast<std::uint32_t>(head.size()), 0) + head;
  constexpr std::size_t kRuns = 60;
  const std::size_t padding = 1024 - kRuns * 4 - 3;
  for (std::size_t unit = 0; unit < units; ++unit) {
    for (std::size_t run = 0; run < kRuns; ++run) frame += block_header(128 * 1024, 1) + "o";
    frame += block_header(static_cast<std::uint32_t>(padding), 0) + std::string(padding, 'o');
  }
  return frame;
}

// A client connection that sends and then only looks at what came back, never blocking.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send_all(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Takes what has arrived; true once the server has closed the connection.
  bool poll() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A server that closes with input of ours unread resets the connection.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return closed_;
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

class BodyMemoryE2e : public ServerFixture {
 protected:
  void SetUp() override {
    tmpdir_ = testing::make_scratch_directory("vantor-memory");
    service_.reply("Noop", user::v1::NoopResponse());
    start({"-s"}, {{"TMPDIR", tmpdir_.string()}});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(tmpdir_);
  }

  std::filesystem::path tmpdir_;
};

// Twelve clients without credentials each send a form that decodes to 7.5 MiB per KiB and wait:
// each holds a decoder with an 8 MiB window, so the budget takes seven or so of them and refuses
// the rest with 503, closing their connections. Once the clients have gone, the process returns
// to within 20 MB of where it was.
TEST_F(BodyMemoryE2e, InflatingFormsDrawOnTheBudgetAndTheirMemoryComesBack) {
  constexpr std::size_t kClients = 12;
  constexpr std::size_t kHeldAtMost = kBodyBudget / (8 * kMiB);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  const std::string coded = inflating_form("b0und", 3);
  std::string request =
      "POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0und\r\n"
      "Content-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", coded.size());
  request += size_line + coded + "\r\n";  // and never the last chunk
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(request));
  }
  std::size_t refused = 0;
  std::size_t peak = 0;
  const auto settled = [&] {
    refused = 0;
    for (auto& client : clients) refused += client->poll() ? 1 : 0;
    peak = std::max(peak, resident_bytes(server_->pid()));
    return refused >= kClients - kHeldAtMost && peak > before + 40 * kMiB;
  };
  EXPECT_TRUE(eventually(settled, 30s)) << refused << " refused";
  for (auto& client : clients) {
    if (!client->poll()) continue;
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 503 ")) << client->received();
    EXPECT_NE(client->received().find("no memory left for the payload"), std::string::npos);
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak, before + kBodyBudget + 32 * kMiB) << "from " << before;
  clients.clear();
  std::size_t after = 0;
  EXPECT_TRUE(eventually([&] { return (after = resident_bytes(server_->pid())) < before + 20 * 1000 * 1000; }, 60s))
      << after << " bytes resident, " << before << " before, " << peak << " at the peak";
#endif
  // Nothing was spooled, and the server serves on.
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// A metrics stream's upgrade and, in the same packet, the 14-byte header of a masked text frame
// that announces the largest payload allowed, 64 KiB: no token, and nothing more yet.
std::string upgrade_and_frame_header() {
  std::string bytes =
      "GET /v1/teams/t/metricsStream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  bytes += "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((std::uint64_t{65'536} >> shift) & 0xFF);
  bytes += std::string(4, '\0');  // the mask key: the payload goes as it is
  return bytes;
}

// Clients upgrade and send a frame header announcing 64 KiB: the server holds what has arrived,
// not what was announced (about 13 KB per upgraded connection, 80 KB when the announced payload
// was reserved). Then each sends 64,000 bytes of the payload: 1,100 such frames are more than the
// body budget holds, so the server closes the connections it has no room for, and grows by no
// more than the budget.
TEST_F(BodyMemoryE2e, FramesHoldWhatHasArrivedAndDrawOnTheBudget) {
  constexpr std::size_t kClients = 1'100;
  constexpr std::size_t kHeldAtMost = kBodyBudget / (64 * 1024);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  const std::string opening = upgrade_and_frame_header();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(opening));
  }
  const auto all_upgraded = [&] {
    return std::all_of(clients.begin(), clients.end(), [](auto& client) {
      client->poll();
      return client->received().find("\r\n\r\n") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually(all_upgraded, 30s));
  for (auto& client : clients) ASSERT_TRUE(client->received().starts_with("HTTP/1.1 101 ")) << client->received();
  std::this_thread::sleep_for(500ms);
  const std::size_t upgraded = resident_bytes(server_->pid());
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(upgraded, before + kClients * 24 * 1000) << "from " << before;
#endif

  const std::string payload(64'000, 'p');
  for (auto& client : clients) client->send_all(payload);  // a refused client may find it reset
  std::size_t closed = 0;
  std::size_t peak = upgraded;
  const auto refused = [&] {
    closed = 0;
    for (auto& client : clients) closed += client->poll() ? 1 : 0;
    peak = std::max(peak, resident_bytes(server_->pid()));
    return closed >= kClients - kHeldAtMost;
  };
  EXPECT_TRUE(eventually(refused, 30s)) << closed << " closed";
  // Closed without a Close frame: nothing came after the 101.
  for (auto& client : clients) {
    if (client->poll()) {
      EXPECT_TRUE(client->received().ends_with("\r\n\r\n"));
    }
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak, upgraded + kBodyBudget + 16 * kMiB) << "from " << upgraded;
#endif
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// A 2 MB body of 690,000 empty strings reads into 22 MB of strings. Thirty-two clients without
// credentials send one each at once: the documents count against the body budget as they are
// built, so those past it are refused with 503 (the rest get their 401), the server grows by far
// less than their documents would take (over 260 MB when they were not counted) and answers
// meanwhile.
TEST_F(BodyMemoryE2e, DocumentsReadFromBodiesDrawOnTheBudget) {
  constexpr std::size_t kClients = 32;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  std::string body = R"({"team":{"memberAccountIds":[)";
  for (std::size_t i = 0; i < 690'000; ++i) body += i == 0 ? R"("")" : R"(,"")";
  body += "]}}";
  const std::string request = "POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<std::size_t> peak = before;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_bytes(server_->pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  std::vector<std::thread> senders;
  for (auto& client : clients) senders.emplace_back([&client, &request] { client->send_all(request); });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(get("/v1/health").result_int(), 200);

  std::size_t answered = 0;
  const auto all_answered = [&] {
    answered = 0;
    for (auto& client : clients) {
      client->poll();
      answered += client->received().find("\r\n\r\n") != std::string::npos ? 1 : 0;
    }
    return answered == kClients;
  };
  EXPECT_TRUE(eventually(all_answered, 60s)) << answered << " answered";
  sampling = false;
  sampler.join();
  for (auto& client : clients) {
    const std::string& reply = client->received();
    if (reply.starts_with("HTTP/1.1 503 ")) {
      EXPECT_NE(reply.find("no memory left for the payload"), std::string::npos) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    }
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak.load(), before + 150 * 1000 * 1000) << "from " << before;
#endif
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

}  // namespace
}  // namespace vantor::server::testing
