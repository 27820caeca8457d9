// Whole replies larger than what their sockets take at once, through the real binary: their room
// of the reply budget (64 MiB, docs/limits.md) is taken as their messages begin to arrive from the
// user service and held until their clients have taken them, so that honest clients that ask at
// once for more than the budget holds all get their whole replies, those beyond it later, and no
// reply is refused for being larger than a worker's share of it.
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;

// How a client's reply ended: its bytes as received, and whether the server reset the connection.
struct Received {
  std::string bytes;
  bool reset = false;
};

// Segments as on Ethernet: on loopback the kernel's send buffer grows with the segments in flight,
// so that with these a large part of a reply waits for its client rather than in the kernel.
constexpr int kEthernetSegment = 1448;

// One GET on a connection of its own whose segments are at most kEthernetSegment bytes and whose
// receive buffer is `receive_buffer` bytes (0: the system's), read `step` bytes at a time every
// `every` from the first byte (0: as fast as it comes), until the reply's Content-Length is in (or
// the connection ends, or a minute passes).
Received paced_get(unsigned short port, std::string_view target, int receive_buffer, std::size_t step,
                   std::chrono::milliseconds every) {
  Received out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kEthernetSegment, sizeof kEthernetSegment);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  const std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer reader\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval wait{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<char> buffer(std::max<std::size_t>(step, 64 * 1024));
  auto due = std::chrono::steady_clock::now();
  const auto give_up = due + 60s;
  std::size_t expected = std::string::npos;
  while (out.bytes.size() < expected && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(fd, buffer.data(), step > 0 ? step : buffer.size(), 0);
    if (n <= 0) {
      out.reset = n < 0 && errno == ECONNRESET;
      break;
    }
    out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (expected == std::string::npos) {
      const std::size_t head_end = out.bytes.find("\r\n\r\n");
      const std::size_t length_at = out.bytes.find("Content-Length: ");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
        expected = head_end + 4 + std::stoull(out.bytes.substr(length_at + 16));
      }
    }
    if (every.count() > 0 && out.bytes.size() >= step) {
      due += every;
      std::this_thread::sleep_until(due);
    }
  }
  ::close(fd);
  return out;
}

// The JSON body of a reply, or why there is none.
std::string body_of(const Received& received) {
  if (!received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) return "not a 200: " + received.bytes.substr(0, 120);
  return received.bytes.substr(received.bytes.find("\r\n\r\n") + 4);
}

class ReplyMemoryE2e : public ServerFixture {
 protected:
  // What every client is answered when it asks at full speed, alone.
  std::string expected_body(std::string_view target) {
    const Received alone = paced_get(port_, target, 0, 0, 0ms);
    return body_of(alone);
  }
};

// Thirty clients ask at once for a list of 3 MB, each reading 100 KB every 100 ms through a
// receive buffer of 64 KiB: 90 MB of replies, more than the budget holds. Those whose messages
// find no room wait for it before their messages are received, and each client gets its whole
// reply, byte for byte. (Before, a reply that found no room when it had to wait was reset after
// its head: a third of these clients got a 200 head, part of the body and a reset.)
TEST_F(ReplyMemoryE2e, HonestReadersBeyondTheBudgetAllGetTheirWholeReplies) {
  user::v1::FindManyTeamsResponse reply;
  for (int i = 0; i < 2; ++i) {
    user::v1::Team& team = *reply.add_teams();
    team.set_id("team-" + std::to_string(i));
    team.set_name(std::string(1'500'000, static_cast<char>('a' + i)));
  }
  service_.reply("FindManyTeams", reply);
  service_.reply("Noop", user::v1::NoopResponse());
  start();
  const std::string expected = expected_body("/v1/teams");
  ASSERT_GT(expected.size(), 3'000'000U) << expected.substr(0, 200);

  constexpr int kReaders = 30;
  std::vector<Received> received(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { received[i] = paced_get(port_, "/v1/teams", 64 * 1024, 100'000, 100ms); });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    EXPECT_FALSE(received[i].reset);
    const std::string body = body_of(received[i]);
    EXPECT_EQ(body.size(), expected.size()) << body.substr(0, 120);
    EXPECT_TRUE(body == expected) << "not the reply's bytes";
  }
}

// A list of twelve tags whose names are 348,000 U+0001 characters: 4.2 MB of message and 25 MB of
// JSON, larger than any worker's share of the budget once was (4 MiB with 8 workers). Four clients
// that ask for it at once at full speed each get all of it. (Before, when two asked at once, one
// was reset after about 4 MB.)
TEST_F(ReplyMemoryE2e, RepliesLargerThanAWorkersShareAreServedWhole) {
  user::v1::FindManyTagsResponse reply;
  for (int i = 0; i < 12; ++i) {
    user::v1::Tag& tag = *reply.add_tags();
    tag.set_id("tag-" + std::to_string(i));
    tag.set_name(std::string(348'000, '\x01'));
  }
  service_.reply("FindManyTags", reply);
  service_.reply("Noop", user::v1::NoopResponse());
  start();
  const std::string expected = expected_body("/v1/tags");
  ASSERT_GT(expected.size(), 25'000'000U) << expected.substr(0, 200);

  for (int round = 0; round < 3; ++round) {
    std::vector<Received> received(4);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, i] { received[i] = paced_get(port_, "/v1/tags", 0, 0, 0ms); });
    }
    for (std::thread& reader : readers) reader.join();
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", reader " + std::to_string(i));
      EXPECT_FALSE(received[i].reset);
      const std::string body = body_of(received[i]);
      EXPECT_EQ(body.size(), expected.size()) << body.substr(0, 120);
      EXPECT_TRUE(body == expected) << "not the reply's bytes";
    }
  }
}

}  // namespace
}  // namespace vantor::server::testing
