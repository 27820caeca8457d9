// A call whose header list is larger than the user service takes (its
// SETTINGS_MAX_HEADER_LIST_SIZE) ends alone, nothing of it sent, while the calls beside it go on on
// the same connection; and credentials go out never indexed, out of the compression table that
// every caller shares.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <string>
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
    normal.push_back(
        workers_.spawn(worker, test::raw_call(channel, "n" + std::to_string(i), test::kFindTeam, bearer(1000))));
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

TEST_F(HeaderListLimit, LargeCallsOfANewConnectionWaitForTheServicesSettings) {
  // The first calls go out before the service's SETTINGS can have arrived.
  const Channel channel = Channel::open(service_.url()).value();
  auto large = workers_.spawn(0, test::raw_call(channel, "large", test::kFindTeam, bearer(5000)));
  auto oversize = workers_.spawn(1, test::raw_call(channel, "big", test::kFindTeam, bearer(9000)));
  auto small = workers_.spawn(2, test::raw_call(channel, "small", test::kFindTeam, bearer(100)));

  // Judged by the limit the service announced, not by the smaller one assumed before it came.
  const Refusal refused = refusal_of(fakes::IoThreads::wait(std::move(oversize)));
  EXPECT_GT(refused.limit, 5000U + 200U);
  const Result<std::string> large_reply = fakes::IoThreads::wait(std::move(large));
  ASSERT_TRUE(large_reply.ok()) << large_reply.status().message;
  EXPECT_EQ(*large_reply, "echo:large");
  EXPECT_TRUE(fakes::IoThreads::wait(std::move(small)).ok());
  EXPECT_EQ(service_.calls().size(), 2U);
  EXPECT_EQ(peers().size(), 1U);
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
