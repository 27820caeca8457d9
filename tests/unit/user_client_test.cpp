// UserClient against the grpc++ fake user service: typed operations, the interceptor contract,
// and every generated operation reaching its own method path.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/user_client.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

namespace vantor::grpc {
namespace {

namespace v1 = user::v1;
using fakes::RecordedCall;
using fakes::ScriptedReply;

// Sets a fixed bearer credential on every call. Returning nullopt lets each call go on.
const Interceptor add_authorization = [](Metadata& metadata, const CallAttributes&) -> std::optional<Status> {
  metadata.set("authorization", "Bearer secret-token");
  return std::nullopt;
};

class UserClientTest : public testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return workers.run(0, std::move(operation));
  }

  fakes::FakeUserService service;
  fakes::IoThreads workers{1};
  // Declared after service, so the service already exists when this initializer reads its URL:
  // members are initialized in declaration order.
  Channel channel = Channel::open(service.url()).value();
};

TEST_F(UserClientTest, FindTeamSendsTheRequestAndDecodesTheReply) {
  // The handler decodes the recorded request and builds the team from its id, so the decoded reply
  // shows that the request's id went through.
  service.on("FindTeam", [](const RecordedCall& call) {
    v1::FindTeamRequest request;
    EXPECT_TRUE(request.ParseFromString(call.requests.at(0)));
    v1::FindTeamResponse reply;
    reply.mutable_team()->set_id(request.id());
    reply.mutable_team()->set_name("Team " + request.id());
    return ScriptedReply{.messages = {reply.SerializeAsString()}};
  });
  UserClient client(channel);
  v1::FindTeamRequest request;
  request.set_id("t-42");
  // The request is captured by reference and stays alive, because run waits for the coroutine to
  // end.
  const auto run_find = [&]() -> boost::asio::awaitable<Result<v1::FindTeamResponse>> {
    co_return co_await client.find_team(request);
  };
  const Result<v1::FindTeamResponse> reply = run(run_find());
  ASSERT_TRUE(reply.ok()) << debug_string(reply.status());
  EXPECT_EQ(reply->team().id(), "t-42");
  EXPECT_EQ(reply->team().name(), "Team t-42");
}

TEST_F(UserClientTest, PlainClientSendsNoAuthorizationAndTheInterceptorAddsIt) {
  service.reply("Noop", v1::NoopResponse());
  const auto noop_twice = [&]() -> boost::asio::awaitable<bool> {
    // Both clients use clones of one channel; only the second has the interceptor.
    UserClient plain(channel.clone());
    UserClient authorized(channel.clone(), add_authorization);
    const v1::NoopRequest request;
    const Result<v1::NoopResponse> plain_reply = co_await plain.noop(request);
    if (!plain_reply.ok()) co_return false;
    const Result<v1::NoopResponse> authorized_reply = co_await authorized.noop(request);
    co_return authorized_reply.ok();
  };
  ASSERT_TRUE(run(noop_twice()));

  const std::vector<RecordedCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].method, "/vantor.user.v1.User/Noop");
  // An empty NoopRequest encodes to zero bytes, recorded as one empty message.
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{""});
  EXPECT_EQ(calls[0].metadata_value("authorization"), nullptr);
  ASSERT_NE(calls[1].metadata_value("authorization"), nullptr);
  EXPECT_EQ(*calls[1].metadata_value("authorization"), "Bearer secret-token");
}

TEST_F(UserClientTest, InterceptorRefusalEndsTheCallBeforeAnythingIsSent) {
  service.reply("DeleteTeam", v1::DeleteTeamResponse());
  int asked = 0;
  // The interceptor refuses with a status, and the client must return exactly that status without
  // sending anything.
  UserClient client(channel, [&asked](Metadata&, const CallAttributes& attributes) -> std::optional<Status> {
    ++asked;
    EXPECT_EQ(attributes.service, "vantor.user.v1.User");
    EXPECT_EQ(attributes.call, "DeleteTeam");
    return Status(StatusCode::kInvalidArgument, "failed to parse metadata value");
  });
  const auto remove = [&]() -> boost::asio::awaitable<Result<v1::DeleteTeamResponse>> {
    const v1::DeleteTeamRequest request;
    co_return co_await client.delete_team(request);
  };
  const Result<v1::DeleteTeamResponse> reply = run(remove());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(reply.status().message, "failed to parse metadata value");
  // Asked once: the refused call is not tried again.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(UserClientTest, UndecodableReplyEndsWithTheDecodeErrorText) {
  service.on("FindTeam", [](const RecordedCall&) {
    return ScriptedReply{.messages = {std::string("\x0a\x05\x0a", 3)}};  // team: 5 bytes announced, 1 there
  });
  UserClient client(channel);
  const auto find = [&]() -> boost::asio::awaitable<Result<v1::FindTeamResponse>> {
    const v1::FindTeamRequest request;
    co_return co_await client.find_team(request);
  };
  const Result<v1::FindTeamResponse> reply = run(find());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code, StatusCode::kInternal);
  // Only the fixed prefix is checked; the decoder's own text follows it.
  EXPECT_TRUE(reply.status().message.starts_with("failed to decode Protobuf message: ")) << reply.status().message;
}

// A raw HTTP/2 server keeps each request body as sent on the wire, gRPC prefix included, so
// presence of an empty field can be seen.
TEST(UserClientFraming, EmptyFilterIsSentAsAPresentEmptyMessage) {
  fakes::RawH2Server server;
  // One scripted reply, made of status 200, one empty message frame and a grpc-status 0 trailer,
  // is enough for both calls to succeed.
  server.reply({{{":status", "200"}}, fakes::grpc_frame(""), std::vector<fakes::RawHeader>{{"grpc-status", "0"}}});
  fakes::IoThreads workers(1);
  UserClient client(Channel::open(server.url()).value());
  const auto find_many = [&]() -> boost::asio::awaitable<bool> {
    v1::FindManyRolesRequest with_filter;
    // Calling mutable_filter() alone marks the filter present while it stays empty.
    with_filter.mutable_filter();
    const Result<v1::FindManyRolesResponse> first = co_await client.find_many_roles(with_filter);
    if (!first.ok()) co_return false;
    const v1::FindManyRolesRequest without_filter;
    const Result<v1::FindManyRolesResponse> second = co_await client.find_many_roles(without_filter);
    co_return second.ok();
  };
  ASSERT_TRUE(workers.run(0, find_many()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  // With the filter present the body carries a message after the five-byte prefix; without it, the
  // body is only the prefix of an empty message.
  EXPECT_EQ(requests[0].body, std::string("\0\0\0\0\x02\x0a\x00", 7));
  EXPECT_EQ(requests[1].body, std::string(5, '\0'));
}

// Every unary operation of the call list reaches the method of its own name and decodes its reply.
TEST_F(UserClientTest, EveryUnaryOperationCallsItsOwnMethod) {
  // Every method answers with an empty message, which every response type decodes.
  service.on_any([](const RecordedCall&) { return ScriptedReply{.messages = {""}}; });
  std::vector<std::string> expected;
// The X-macro gives each unary call with its name, client operation and types; only the name is
// used here, to form the expected path.
#define VANTOR_EXPECTED_PATH(Call, operation, Request, Response) expected.push_back("/vantor.user.v1.User/" #Call);
  VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_EXPECTED_PATH)
#undef VANTOR_EXPECTED_PATH
  ASSERT_EQ(expected.size(), 80U);

  const auto call_all = [&]() -> boost::asio::awaitable<int> {
    UserClient client(channel);
    int succeeded = 0;
// Each expansion has its own block, so the request and reply names of one call do not clash with
// the next.
#define VANTOR_CALL_ONE(Call, operation, Request, Response)            \
  {                                                                    \
    const Request request;                                             \
    const Result<Response> reply = co_await client.operation(request); \
    if (reply.ok()) ++succeeded;                                       \
  }
    VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_CALL_ONE)
#undef VANTOR_CALL_ONE
    co_return succeeded;
  };
  // All 80 calls must succeed, and the comparison of paths also checks that they reached the
  // service in list order.
  EXPECT_EQ(run(call_all()), 80);
  std::vector<std::string> paths;
  for (const RecordedCall& call : service.calls()) paths.push_back(call.method);
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace vantor::grpc
