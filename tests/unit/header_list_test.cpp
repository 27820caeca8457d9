// A call whose header list is larger than the user service takes (its
// SETTINGS_MAX_HEADER_LIST_SIZE) ends alone, nothing of it sent, while the calls beside it go on on
// the same connection; calls made before the service's SETTINGS have come wait for them (no
// connection is made until then) and then go, in the order they came, judged by the limit they
// announce; and credentials go out never indexed, out of the compression table that every caller
// shares.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::grpc {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;

Interceptor bearer(std::size_t token_size) {
  return [token = "Bearer " + std::string(token_size, 't')](Metadata& metadata, const CallAttributes&) {
    metadata.set("authorization", token);
    return std::optional<Status>();
  };
}

// The sizes a refusal names: the call's header list and the limit.
struct Refusal {
  std::size_t size = 0;
  std::size_t limit = 0;
};

Refusal refusal_of(const Result<std::string>& result) {
  EXPECT_FALSE(result.ok());
  if (result.ok()) return {};
  EXPECT_EQ(result.status().code, StatusCode::kResourceExhausted);
  static const std::regex text(
      R"(request headers of (\d+) bytes exceed the user service's header list limit of (\d+) bytes)");
  std::smatch match;
  if (!std::regex_match(result.status().message, match, text)) {
    ADD_FAILURE() << result.status().message;
    return {};
  }
  return {std::stoul(match[1]), std::stoul(match[2])};
}

class HeaderListLimit : public ::testing::Test {
 protected:
  HeaderListLimit() {
    service_.on("FindTeam", [](const RecordedCall& call) {
      return ScriptedReply{.messages = {"echo:" + call.requests.at(0)}, .delay = std::chrono::milliseconds(20)};
    });
  }

  std::set<std::string> peers() const {
    std::set<std::string> peers;
    for (const RecordedCall& call : service_.calls()) peers.insert(call.peer);
    return peers;
  }

  fakes::FakeUserService service_;
  fakes::IoThreads workers_{4};
};

TEST_F(HeaderListLimit, OversizeCallFailsAloneWhileTheOthersGoOnOnTheSameConnection) {
  const Channel channel = Channel::open(service_.url()).value();
  // The first answer comes after the service's SETTINGS: its limit is known from here on.
  ASSERT_TRUE(workers_.run(0, test::raw_call(channel, "first", test::kFindTeam, bearer(100))).ok());

  std::vector<std::future<Result<std::string>>> normal;
  std::vector<std::future<Result<std::string>>> oversize;
  for (int i = 0; i < 40; ++i) {
    const int worker = i % 4;
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal put in front of a string.
    const std::string id = std::string("n").append(std::to_string(i));
    normal.push_back(workers_.spawn(worker, test::raw_call(channel, id, test::kFindTeam, bearer(1000))));
    if (i % 10 == 5) {
      oversize.push_back(workers_.spawn(worker, test::raw_call(channel, "big", test::kFindTeam, bearer(9000))));
    }
  }
  Refusal refused;
  for (auto& call : oversize) {
    refused = refusal_of(fakes::IoThreads::wait(std::move(call)));
    EXPECT_GT(refused.size, 9000U);
    EXPECT_LT(refused.limit, refused.size);
  }
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const Result<std::string> reply = fakes::IoThreads::wait(std::move(normal[i]));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.status().message;
    EXPECT_EQ(*reply, "echo:n" + std::to_string(i));
  }

  // The limit is counted as the service counts it: a header list of exactly the limit is taken,
  // one byte more is not sent.
  const std::size_t at_limit = 9000 - (refused.size - refused.limit);
  EXPECT_TRUE(workers_.run(0, test::raw_call(channel, "at limit", test::kFindTeam, bearer(at_limit))).ok());
  const Refusal over =
      refusal_of(workers_.run(0, test::raw_call(channel, "big", test::kFindTeam, bearer(at_limit + 1))));
  EXPECT_EQ(over.size, refused.limit + 1);

  for (const RecordedCall& call : service_.calls()) EXPECT_NE(call.requests.at(0), "big");
  EXPECT_EQ(service_.calls().size(), 42U);
  EXPECT_EQ(peers().size(), 1U);
}

// A raw peer that holds its SETTINGS back until released, and refuses a call whose header list is
// over 4,096 bytes (the most a client may assume before the SETTINGS) when it comes earlier. Its
// replies echo the request message.
class BeforeSettings : public ::testing::Test {
 protected:
  BeforeSettings() {
    server_.hold_settings();
    server_.reply_with([](const fakes::RawRequest& request) {
      const std::string message = request.body.size() >= 5 ? request.body.substr(5) : std::string();
      return fakes::RawReply{.body = fakes::grpc_frame("echo:" + message),
                             .trailers = std::vector<fakes::RawHeader>{{"grpc-status", "0"}}};
    });
  }

  // Makes `calls` in order once the peer holds the channel's connection, its SETTINGS held back;
  // once the worker has handed them all to the channel, and none has reached the peer, the SETTINGS
  // go out. The futures, in order.
  std::vector<std::future<Result<std::string>>> start_before_settings(
      const Channel& channel, const std::vector<std::pair<std::string, std::size_t>>& calls) {
    std::vector<std::future<Result<std::string>>> started;
    std::future<Status> connected = std::async(std::launch::async, [&channel] { return channel.connect(); });
    for (int i = 0; i < 1000 && server_.connections_accepted() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_.connections_accepted(), 1);
    for (const auto& [name, token] : calls) {
      started.push_back(workers_.spawn(0, test::raw_call(channel, name, test::kFindTeam, bearer(token))));
    }
    // The worker runs each call up to its hand-over before it runs this.
    workers_.run(0, []() -> boost::asio::awaitable<bool> { co_return true; }());
    EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(server_.streams_opened(), 0);
    server_.release_settings();
    const Status status = connected.get();
    EXPECT_TRUE(status.ok()) << status.message;
    return started;
  }

  // The requests that arrived, by the order their streams were opened: their messages. None was
  // opened before the SETTINGS.
  std::vector<std::string> arrived() const {
    std::vector<fakes::RawRequest> requests = server_.requests();
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.stream_id < b.stream_id; });
    std::vector<std::string> messages;
    for (const fakes::RawRequest& request : requests) {
      messages.push_back(request.body.size() >= 5 ? request.body.substr(5) : std::string());
      EXPECT_EQ(request.connection, 1);
      EXPECT_FALSE(request.before_settings);
    }
    return messages;
  }

  fakes::RawH2Server server_;
  fakes::IoThreads workers_{1};
};

// No HTTP/2 connection is made until the service's SETTINGS have come: calls made meanwhile wait
// for them, small ones too, and are each judged by the limit they announce, not by a smaller one
// assumed before they came.
TEST_F(BeforeSettings, CallsWaitForTheServicesSettingsAndAreJudgedByItsLimit) {
  server_.announce_header_list_size(8192);
  const Channel channel = Channel::open(server_.url()).value();
  auto started = start_before_settings(channel, {{"small", 100}, {"large", 5000}, {"oversize", 9000}});

  const std::vector<std::string> answered = {"small", "large"};
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const Result<std::string> reply = fakes::IoThreads::wait(std::move(started[i]));
    ASSERT_TRUE(reply.ok()) << reply.status().message;
    EXPECT_EQ(*reply, "echo:" + answered[i]);
  }
  const Refusal refused = refusal_of(fakes::IoThreads::wait(std::move(started[2])));
  EXPECT_EQ(refused.limit, 8192U);
  EXPECT_GT(refused.size, 9000U);

  EXPECT_EQ(server_.refused_before_settings(), 0);
  EXPECT_EQ(arrived(), (std::vector<std::string>{"small", "large"}));
}

// SETTINGS without a header list entry set no limit: a large call goes once they have come, and
// later ones go at once.
TEST_F(BeforeSettings, SettingsWithoutAHeaderListEntryLeaveCallsUnlimited) {
  const Channel channel = Channel::open(server_.url()).value();
  auto started = start_before_settings(channel, {{"large", 20'000}});
  for (auto& call : started) {
    const Result<std::string> reply = fakes::IoThreads::wait(std::move(call));
    EXPECT_TRUE(reply.ok()) << reply.status().message;
  }
  const Result<std::string> later = workers_.run(0, test::raw_call(channel, "later", test::kFindTeam, bearer(30'000)));
  ASSERT_TRUE(later.ok()) << later.status().message;
  EXPECT_EQ(*later, "echo:later");
  EXPECT_EQ(server_.refused_before_settings(), 0);
  EXPECT_EQ(arrived(), (std::vector<std::string>{"large", "later"}));
}

// The calls that waited for the SETTINGS go out in the order they were made.
TEST_F(BeforeSettings, WaitingCallsGoInTheOrderTheyCame) {
  const Channel channel = Channel::open(server_.url()).value();
  std::vector<std::pair<std::string, std::size_t>> calls;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    calls.emplace_back("call " + std::to_string(i), i % 2 == 0 ? 100 : 5000);
    expected.push_back("call " + std::to_string(i));
  }
  for (auto& call : start_before_settings(channel, calls)) {
    const Result<std::string> reply = fakes::IoThreads::wait(std::move(call));
    EXPECT_TRUE(reply.ok()) << reply.status().message;
  }
  EXPECT_EQ(server_.refused_before_settings(), 0);
  EXPECT_EQ(arrived(), expected);
}

TEST(Credentials, AuthorizationTravelsNeverIndexedAndNothingElseDoes) {
  fakes::RawH2Server server;
  server.reply({.body = fakes::grpc_frame("ok"), .trailers = std::vector<fakes::RawHeader>{{"grpc-status", "0"}}});
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(server.url()).value();
  const Interceptor intercept = [](Metadata& metadata, const CallAttributes&) {
    metadata.set("authorization", "Bearer same-token");
    metadata.set("x-request-tag", "tag");
    return std::optional<Status>();
  };
  // Twice: an indexed value would go out the second time as a reference into the shared table.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(workers.run(0, test::raw_call(channel, "x", test::kFindTeam, intercept)).ok());
  }
  const std::vector<fakes::RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const fakes::RawRequest& request : requests) {
    EXPECT_EQ(request.never_indexed, std::vector<std::string>{"authorization"});
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer same-token");
  }
}

}  // namespace
}  // namespace vantor::grpc
