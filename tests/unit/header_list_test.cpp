// A call whose header list is larger than the user service takes (its
// SETTINGS_MAX_HEADER_LIST_SIZE) ends alone, nothing of it sent, while the calls beside it go on on
// the same connection; before the service's SETTINGS have come, a call over 4,096 bytes waits for
// them and then goes, in the order the waiting calls came; and credentials go out never indexed,
// out of the compression table that every caller shares.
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

  // A small call first, which stays in flight (its reply waits behind the SETTINGS), so that the
  // calls after it all go through the channel thread in the order they are made; then `calls` in
  // order, then a small marker. Once the marker has arrived, the calls before it have all been
  // taken by the channel, and the peer's SETTINGS go out. The futures: first, calls, marker.
  std::vector<std::future<Result<std::string>>> start_before_settings(
      const Channel& channel, const std::vector<std::pair<std::string, std::size_t>>& calls) {
    std::vector<std::future<Result<std::string>>> started;
    started.push_back(workers_.spawn(0, test::raw_call(channel, "first", test::kFindTeam, bearer(100))));
    EXPECT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
    for (const auto& [name, token] : calls) {
      started.push_back(workers_.spawn(0, test::raw_call(channel, name, test::kFindTeam, bearer(token))));
    }
    started.push_back(workers_.spawn(0, test::raw_call(channel, "marker", test::kFindTeam, bearer(100))));
    EXPECT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
    const std::vector<fakes::RawRequest> early = server_.requests();
    EXPECT_EQ(early.size(), 2U);
    for (const fakes::RawRequest& request : early) EXPECT_TRUE(request.before_settings);
    server_.release_settings();
    return started;
  }

  // The requests that arrived, by the order their streams were opened: their messages.
  std::vector<std::string> arrived() const {
    std::vector<fakes::RawRequest> requests = server_.requests();
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.stream_id < b.stream_id; });
    std::vector<std::string> messages;
    for (const fakes::RawRequest& request : requests) {
      messages.push_back(request.body.size() >= 5 ? request.body.substr(5) : std::string());
      EXPECT_EQ(request.connection, 1);
    }
    return messages;
  }

  fakes::RawH2Server server_;
  fakes::IoThreads workers_{1};
};

TEST_F(BeforeSettings, LargeCallsWaitForTheServicesSettingsAndAreJudgedByItsLimit) {
  server_.announce_header_list_size(8192);
  const Channel channel = Channel::open(server_.url()).value();
  auto started = start_before_settings(channel, {{"large", 5000}, {"oversize", 9000}});

  const Result<std::string> large = fakes::IoThreads::wait(std::move(started[1]));
  ASSERT_TRUE(large.ok()) << large.status().message;
  EXPECT_EQ(*large, "echo:large");
  // Judged by the limit the service announced, not by the smaller one assumed before it came.
  const Refusal refused = refusal_of(fakes::IoThreads::wait(std::move(started[2])));
  EXPECT_EQ(refused.limit, 8192U);
  EXPECT_GT(refused.size, 9000U);
  for (const std::size_t small : {0, 3}) EXPECT_TRUE(fakes::IoThreads::wait(std::move(started[small])).ok());

  EXPECT_EQ(server_.refused_before_settings(), 0);
  EXPECT_EQ(arrived(), (std::vector<std::string>{"first", "marker", "large"}));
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
  EXPECT_EQ(arrived(), (std::vector<std::string>{"first", "marker", "large", "later"}));
}

// The calls that waited for the SETTINGS go out in the order they were made.
TEST_F(BeforeSettings, WaitingCallsGoInTheOrderTheyCame) {
  const Channel channel = Channel::open(server_.url()).value();
  std::vector<std::pair<std::string, std::size_t>> calls;
  std::vector<std::string> expected = {"first", "marker"};
  for (int i = 0; i < 6; ++i) {
    calls.emplace_back("large " + std::to_string(i), 5000);
    expected.push_back("large " + std::to_string(i));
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
