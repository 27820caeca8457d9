// Unary calls against a raw HTTP/2 peer: what goes out, and how every kind of reply ends the call.
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/channel.h"
#include "grpc/reply_reader.h"
#include "raw_call.h"
#include "replies/reply_budget.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::grpc {
namespace {

using fakes::grpc_frame;
using fakes::grpc_prefix;
using fakes::RawHeader;
using fakes::RawReply;
using fakes::RawRequest;
using Headers = std::vector<RawHeader>;

const Headers ok_headers = {{":status", "200"}, {"content-type", "application/grpc"}};
const Headers ok_trailers = {{"grpc-status", "0"}};

struct ReplyCase {
  std::string name;
  RawReply reply;
  StatusCode code;
  std::string message;   // the status message (empty: any), or the reply payload when code is Ok
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

std::vector<ReplyCase> reply_cases() {
  const std::string big(kMaxReplyMessageSize, 'x');
  std::vector<ReplyCase> cases = {
      {"one_message", {ok_headers, grpc_frame("team"), ok_trailers}, StatusCode::kOk, "team"},
      {"two_messages_give_the_first", {ok_headers, grpc_frame("one") + grpc_frame("two"), ok_trailers},
       StatusCode::kOk, "one"},
      {"error_trailers_after_a_message",
       {ok_headers, grpc_frame("one") + grpc_frame("two"), Headers{{"grpc-status", "5"}, {"grpc-message", "gone"}}},
       StatusCode::kNotFound, "gone"},
      {"no_message_then_ok_trailers", {ok_headers, "", ok_trailers}, StatusCode::kInternal, "Missing response message."},
      {"ok_status_in_headers", {{{":status", "200"}, {"grpc-status", "0"}}}, StatusCode::kInternal,
       "Missing response message."},
      {"error_status_in_headers_body_not_read",
       {{{":status", "200"}, {"grpc-status", "3"}, {"grpc-message", "bad%20id"}}, grpc_frame("ignored"), ok_trailers},
       StatusCode::kInvalidArgument, "bad id"},
      {"message_at_the_limit", {ok_headers, grpc_frame(big), ok_trailers}, StatusCode::kOk, big},
      {"message_over_the_limit_refused_from_prefix",
       {ok_headers, grpc_prefix(0, kMaxReplyMessageSize + 1) + "x", std::nullopt, std::nullopt, false},
       StatusCode::kOutOfRange, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"compressed_flag_1", {ok_headers, grpc_frame("x", 1), ok_trailers}, StatusCode::kInternal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"compressed_flag_2", {ok_headers, grpc_frame("x", 2), ok_trailers}, StatusCode::kInternal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1) while receiving "
       "response with status: 200 OK"},
      {"http_503_without_grpc_status", {{{":status", "503"}}}, StatusCode::kUnavailable,
       "grpc-status header missing, mapped from HTTP status code 503"},
      {"http_404_without_grpc_status_after_a_body", {{{":status", "404"}}, grpc_frame("x")}, StatusCode::kUnimplemented,
       "grpc-status header missing, mapped from HTTP status code 404"},
      {"http_500_with_grpc_status_in_trailers", {{{":status", "500"}}, grpc_frame("x"), ok_trailers}, StatusCode::kOk,
       "x"},
      {"http_200_without_trailers_or_message", {ok_headers}, StatusCode::kInternal, "Missing response message."},
      {"http_200_without_trailers_after_a_message", {ok_headers, grpc_frame("x")}, StatusCode::kOk, "x"},
      {"gzip_encoding", {{{":status", "200"}, {"grpc-encoding", "gzip"}}, grpc_frame("x"), ok_trailers},
       StatusCode::kUnimplemented, "Content is compressed with `gzip` which isn't supported"},
      {"identity_encoding", {{{":status", "200"}, {"grpc-encoding", "identity"}}, grpc_frame("x"), ok_trailers},
       StatusCode::kOk, "x"},
      {"status_17", {ok_headers, "", Headers{{"grpc-status", "17"}, {"grpc-message", "m"}}}, StatusCode::kUnknown, "m"},
      {"status_016", {ok_headers, "", Headers{{"grpc-status", "016"}, {"grpc-message", "m"}}}, StatusCode::kUnknown,
       "m"},
      {"status_word", {ok_headers, "", Headers{{"grpc-status", "five"}}}, StatusCode::kUnknown, ""},
      {"message_not_utf8", {ok_headers, "", Headers{{"grpc-status", "5"}, {"grpc-message", "%C3%28"}}},
       StatusCode::kUnknown, "Error deserializing status message header: invalid utf-8 sequence"},
      {"body_ends_inside_the_payload", {ok_headers, grpc_prefix(0, 10) + "abc", ok_trailers}, StatusCode::kInternal,
       "Unexpected EOF decoding stream."},
      {"body_ends_inside_the_prefix", {ok_headers, grpc_frame("a") + std::string(2, '\0')}, StatusCode::kInternal,
       "Unexpected EOF decoding stream."},
      {"undecodable_first_message", {ok_headers, grpc_frame(test::kUndecodable), ok_trailers}, StatusCode::kInternal,
       std::string(test::kUndecodableText)},
      {"undecodable_later_message", {ok_headers, grpc_frame("ok") + grpc_frame(test::kUndecodable), ok_trailers},
       StatusCode::kInternal, std::string(test::kUndecodableText)},
  };
  const struct {
    std::uint32_t code;
    std::string_view name;
    StatusCode status;
  } resets[] = {{0x0, "NO_ERROR", StatusCode::kInternal},         {0x1, "PROTOCOL_ERROR", StatusCode::kInternal},
                {0x2, "INTERNAL_ERROR", StatusCode::kInternal},   {0x5, "STREAM_CLOSED", StatusCode::kUnknown},
                {0x7, "REFUSED_STREAM", StatusCode::kUnavailable}, {0x8, "CANCEL", StatusCode::kCancelled},
                {0xb, "ENHANCE_YOUR_CALM", StatusCode::kResourceExhausted},
                {0xc, "INADEQUATE_SECURITY", StatusCode::kPermissionDenied},
                {0xd, "HTTP_1_1_REQUIRED", StatusCode::kUnknown}};
  for (const auto& reset : resets) {
    RawReply reply{ok_headers, grpc_frame("x")};
    reply.reset = reset.code;
    cases.push_back({"reset_" + std::string(reset.name), reply, reset.status,
                     "stream reset by the user service: " + std::string(reset.name)});
  }
  RawReply reset_before_headers{{}};
  reset_before_headers.reset = 0x7;
  cases.push_back({"reset_before_headers", reset_before_headers, StatusCode::kUnavailable,
                   "stream reset by the user service: REFUSED_STREAM"});
  RawReply dropped;
  dropped.close_connection = true;
  // Closed or reset, depending on whether the peer had unread bytes: the description varies.
  cases.push_back({"connection_closed", dropped, StatusCode::kUnknown, ""});
  return cases;
}

class ReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, EndsTheCallAsScripted) {
  const ReplyCase& c = GetParam();
  fakes::RawH2Server server;
  server.reply(c.reply);
  fakes::IoThreads workers(1);
  Result<Channel> channel = Channel::open(server.url());
  ASSERT_TRUE(channel.ok());

  const Result<std::string> result = workers.run(0, test::raw_call(*channel, "request"));
  if (c.code == StatusCode::kOk) {
    ASSERT_TRUE(result.ok()) << debug_string(result.status());
    EXPECT_EQ(result.value(), c.message);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code, c.code) << debug_string(result.status());
    if (!c.message.empty()) {
      EXPECT_EQ(result.status().message, c.message);
    }
    // Only a call that the user service never answered is marked so, whatever the code.
    EXPECT_EQ(result.status().unanswered, c.reply.close_connection);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTable, testing::ValuesIn(reply_cases()),
                         [](const testing::TestParamInfo<ReplyCase>& param_info) { return param_info.param.name; });

// A small fixture: one raw peer, one worker, one channel.
class RawPeer : public testing::Test {
 protected:
  Result<std::string> call(std::string request, RpcMethod method = test::kFindTeam, Interceptor interceptor = {}) {
    return workers.run(0, test::raw_call(channel, std::move(request), method, std::move(interceptor)));
  }

  fakes::RawH2Server server;
  fakes::IoThreads workers{1};
  Channel channel = Channel::open(server.url()).value();
};

TEST_F(RawPeer, RequestCarriesExactlyTheGrpcHeadersAndFramedBody) {
  server.reply({ok_headers, grpc_frame(""), ok_trailers});
  ASSERT_TRUE(call("", test::kNoop).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body, std::string(5, '\0'));
  std::vector<RawHeader> headers = requests[0].headers;
  const std::string* user_agent = requests[0].header("user-agent");
  ASSERT_NE(user_agent, nullptr);
  EXPECT_TRUE(user_agent->starts_with("vantor-grpc-client/"));
  std::erase_if(headers, [](const RawHeader& h) { return h.name == "user-agent"; });
  const Headers expected = {{":method", "POST"},
                            {":scheme", "http"},
                            {":path", "/vantor.user.v1.User/Noop"},
                            {":authority", "127.0.0.1:" + std::to_string(server.port())},
                            {"te", "trailers"},
                            {"content-type", "application/grpc"}};
  EXPECT_EQ(headers, expected);
}

TEST_F(RawPeer, RequestMessageIsLengthPrefixed) {
  server.reply({ok_headers, grpc_frame("r"), ok_trailers});
  const std::string payload(70000, 'p');  // larger than one DATA frame and the send buffer's start
  ASSERT_TRUE(call(payload).ok());
  EXPECT_EQ(server.requests().at(0).body, grpc_frame(payload));
}

TEST_F(RawPeer, InterceptorMetadataGoesOutAndItsRefusalSendsNothing) {
  server.reply({ok_headers, grpc_frame("r"), ok_trailers});
  std::vector<std::string> seen;
  const auto add_authorization = [&seen](Metadata& metadata, const CallAttributes& attributes) -> std::optional<Status> {
    seen.push_back(std::string(attributes.service) + "/" + std::string(attributes.call) + " te=" +
                   *metadata.find("te") + " content-type=" + *metadata.find("content-type"));
    metadata.set("Authorization", "Bearer abc");
    return std::nullopt;
  };
  ASSERT_TRUE(call("q", test::kFindTeam, add_authorization).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"vantor.user.v1.User/FindTeam te=trailers content-type=application/grpc"});
  const auto requests = server.requests();
  const std::string* authorization = requests.at(0).header("authorization");
  ASSERT_NE(authorization, nullptr);
  EXPECT_EQ(*authorization, "Bearer abc");

  const auto refuse = [](Metadata&, const CallAttributes&) -> std::optional<Status> {
    return Status(StatusCode::kInvalidArgument, "failed to parse metadata value");
  };
  const Result<std::string> refused = call("q", test::kFindTeam, refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.status().message, "failed to parse metadata value");
  EXPECT_EQ(server.streams_opened(), 1);
}

TEST_F(RawPeer, ReplyRefusedFromItsPrefixResetsTheStream) {
  server.reply({ok_headers, grpc_prefix(0, kMaxReplyMessageSize + 1), std::nullopt, std::nullopt, false});
  EXPECT_EQ(call("q").status().code, StatusCode::kOutOfRange);
  EXPECT_TRUE(server.wait_for_resets(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.resets_received(), std::vector<std::uint32_t>{0x8});  // CANCEL
}

TEST_F(RawPeer, CancelledCallResetsItsStreamAndLeavesTheChannelUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  server.reply({ok_headers, "", std::nullopt, std::nullopt, false});  // never ends
  const auto raced = [this]() -> boost::asio::awaitable<bool> {
    // The caller gives up once the call's stream is open at the server (however slow the build).
    const auto opened = [this]() -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor);
      for (int i = 0; i < 5000 && server.streams_opened() < 1; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        auto tick = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(tick);
      }
    };
    auto race = test::raw_call(channel, "q") || opened();
    auto winner = co_await std::move(race);
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(workers.run(0, raced()));
  EXPECT_TRUE(server.wait_for_resets(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.resets_received(), std::vector<std::uint32_t>{0x8});

  server.reply({ok_headers, grpc_frame("after"), ok_trailers});
  EXPECT_EQ(call("q").value(), "after");
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(RawPeer, LostConnectionEndsTheCallAndTheNextCallDialsAnew) {
  RawReply dropped;
  dropped.close_connection = true;
  server.reply(dropped);
  EXPECT_EQ(call("q").status().code, StatusCode::kUnknown);

  server.reply({ok_headers, grpc_frame("again"), ok_trailers});
  EXPECT_EQ(call("q").value(), "again");
  EXPECT_EQ(server.connections_accepted(), 2);
}

// The user service answers one call and closes the connection at once, while another call waits
// on it: the end of the connection is seen even when it arrives together with the last reply.
TEST_F(RawPeer, ConnectionClosedRightAfterAReplyEndsTheCallsStillWaiting) {
  for (int round = 0; round < 20; ++round) {
    server.reply_with([](const RawRequest& request) {
      if (request.body.find("waits") != std::string::npos) return RawReply{.headers = {}};  // never answered
      return RawReply{.body = grpc_frame("last"), .trailers = ok_trailers, .close_after = true};
    });
    auto waiting = workers.spawn(0, test::raw_call(channel, "waits"));
    for (int i = 0; i < 1000 && server.streams_opened() < 2 * round + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(call("answered").value(), "last");
    const Result<std::string> ended = fakes::IoThreads::wait(std::move(waiting), std::chrono::seconds(5));
    EXPECT_EQ(ended.status().code, StatusCode::kUnknown) << "round " << round;
  }
}

TEST_F(RawPeer, CompletesOnTheCallersOwnThread) {
  server.reply({ok_headers, grpc_frame("r"), ok_trailers});
  const auto same_thread = [this]() -> boost::asio::awaitable<bool> {
    const auto before = std::this_thread::get_id();
    const Result<std::string> result = co_await test::raw_call(channel, "q");
    co_return result.ok() && std::this_thread::get_id() == before;
  };
  EXPECT_TRUE(workers.run(0, same_thread()));
}


// The messages of whole replies take room of a reply budget as their prefixes arrive. A raw peer
// that sends each reply whole and at once, as the user service does, each stream a turn.
class RoomPeer : public testing::Test {
 protected:
  static constexpr std::size_t kStreamWindow = 128 * 1024;
  static constexpr std::size_t kMessage = 3'000'000;

  Channel open(std::chrono::milliseconds most_wait = std::chrono::seconds(20), std::size_t most_waiting = 256) {
    ChannelOptions options;
    options.reply_room = {.budget = &budget, .most_waiting = most_waiting, .most_wait = most_wait};
    return Channel::open(server.url(), std::move(options)).value();
  }

  // Takes the whole budget, as replies that wait for their clients would.
  void fill_budget() { budget.take_anyway(budget.limit()); }
  void empty_budget() { budget.give_back(budget.limit()); }

  replies::ReplyBudget budget{16 << 20};
  fakes::RawH2Server server;
  fakes::IoThreads workers{1};
  const std::string framed = grpc_frame(std::string(kMessage, 'm'));
};

// A burst of calls for a large list is received a few at a time: the messages that have room come
// whole, and the others wait with what their windows let in, each taking room as it frees. (Before
// any room, the user service sent every reply at once, each stream a turn: 500 calls for a 3 MB
// list held 1.5 GB, each message whole only at the end.)
TEST_F(RoomPeer, MessagesThatFindNoRoomWaitWithTheirWindowsWorth) {
  constexpr int kCalls = 12;
  // All but the last byte of the message, and the stream stays open: no message ends.
  server.reply({ok_headers, framed.substr(0, framed.size() - 1), std::nullopt, std::nullopt, false});
  const Channel channel = open();
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(workers.spawn(0, test::raw_call(channel, "q")));
  // Five messages of 3 MB fit in the 16 MiB; the seven others wait.
  const std::size_t with_room = 5 * (framed.size() - 1);
  ASSERT_TRUE(server.wait_for_body_bytes(with_room, std::chrono::seconds(20))) << server.body_bytes_sent();
  ASSERT_TRUE(server.wait_for_requests(kCalls, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the windows let out has gone
  EXPECT_LE(server.body_bytes_sent(), with_room + (kCalls - 5) * kStreamWindow);
  EXPECT_EQ(budget.in_use(), 5 * kMessage);
  channel.close();
  for (auto& call : calls) EXPECT_FALSE(fakes::IoThreads::wait(std::move(call)).ok());
  EXPECT_EQ(budget.in_use(), 0U);

  // Replies that end free their room for those that wait: every one comes whole.
  server.reply({ok_headers, framed, ok_trailers});
  const Channel next = open();
  calls.clear();
  for (int i = 0; i < kCalls; ++i) calls.push_back(workers.spawn(0, test::raw_call(next, "q")));
  for (auto& call : calls) {
    const Result<std::string> reply = fakes::IoThreads::wait(std::move(call), std::chrono::seconds(30));
    ASSERT_TRUE(reply.ok()) << reply.status().message;
    EXPECT_EQ(reply.value().size(), kMessage);
  }
  EXPECT_EQ(budget.in_use(), 0U);
}

// Its stream's window opens for the whole message: a user service 50 ms away sends it at the
// link's pace, not 128 KiB a round trip. The room goes with the message to the caller that keeps
// it, by the message's length.
TEST_F(RoomPeer, AMessageWithRoomMayComeWholeAtOnceAndHandsItsRoomOn) {
  server.reply({ok_headers, framed, ok_trailers});
  const Channel channel = open();
  replies::ReplyRoom kept;
  const auto call = [&]() -> boost::asio::awaitable<Result<std::string>> {
    const Interceptor none;
    auto called = test::raw_call(channel, "q", test::kFindTeam, none, &kept);
    co_return co_await std::move(called);
  };
  const Result<std::string> reply = workers.run(0, call());
  ASSERT_TRUE(reply.ok()) << reply.status().message;
  // Beyond the first window, already under way, the rest of it in one WINDOW_UPDATE.
  EXPECT_GE(server.largest_stream_window(), static_cast<std::int32_t>(framed.size() - kStreamWindow));
  EXPECT_EQ(kept.bytes(), kMessage);
  EXPECT_EQ(budget.in_use(), kMessage);
  kept.release();

  // A message within a stream window takes its room whatever is left.
  fill_budget();
  server.reply({ok_headers, grpc_frame("small"), ok_trailers});
  const Result<std::string> small = workers.run(0, call());
  ASSERT_TRUE(small.ok()) << small.status().message;
  EXPECT_EQ(kept.bytes(), 5U);
  kept.release();
  empty_budget();
  EXPECT_EQ(budget.in_use(), 0U);
}

// Calls that wait for room take it in the order they asked, whatever asks or frees meanwhile.
TEST_F(RoomPeer, WaitingMessagesTakeRoomInTheOrderTheyAsked) {
  server.reply({ok_headers, framed, ok_trailers});
  const Channel channel = open();
  fill_budget();
  std::mutex mutex;
  std::vector<int> order;
  const auto call = [&](int index) -> boost::asio::awaitable<bool> {
    const Result<std::string> reply = co_await test::raw_call(channel, "q");
    const std::lock_guard lock(mutex);
    order.push_back(index);
    co_return reply.ok();
  };
  std::vector<std::future<bool>> calls;
  // One at a time, each waiting before the next asks.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(workers.spawn(0, call(i)));
    ASSERT_TRUE(server.wait_for_body_bytes((i + 1) * kStreamWindow, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Room for one message at a time: each that ends frees it for the next. Two more ask meanwhile.
  budget.give_back(kMessage);
  calls.push_back(workers.spawn(0, call(4)));
  calls.push_back(workers.spawn(0, call(5)));
  for (auto& done : calls) EXPECT_TRUE(fakes::IoThreads::wait(std::move(done), std::chrono::seconds(30)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  budget.give_back(budget.limit() - kMessage);
  EXPECT_EQ(budget.in_use(), 0U);
}

// A message that cannot have room within its time, or would wait beside too many others, ends its
// call with a clear refusal before anything of the reply is used, and its stream is reset so that
// the user service lets its reply go.
TEST_F(RoomPeer, AMessageThatFindsNoRoomInTimeIsRefusedAndItsCallCancelled) {
  server.reply({ok_headers, framed, ok_trailers});
  const Channel channel = open(std::chrono::seconds(2), 1);
  fill_budget();
  auto waits = workers.spawn(0, test::raw_call(channel, "q"));
  ASSERT_TRUE(server.wait_for_body_bytes(kStreamWindow, std::chrono::seconds(10)));
  // A second would wait beside the first, more than may: refused at once, the first still waiting.
  const Result<std::string> beside = workers.run(0, test::raw_call(channel, "q"));
  EXPECT_NE(waits.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Result<std::string> waited = fakes::IoThreads::wait(std::move(waits));
  for (const Result<std::string>* refused : {&beside, &waited}) {
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->status().code, StatusCode::kUnavailable);
    EXPECT_EQ(refused->status().message, "no memory left for the reply, try again later");
    EXPECT_EQ(refused->status().retry_after, std::chrono::seconds(1));
  }
  ASSERT_TRUE(server.wait_for_resets(2, std::chrono::seconds(10)));
  EXPECT_EQ(server.resets_received(), (std::vector<std::uint32_t>{0x8, 0x8}));  // CANCEL
  empty_budget();
  EXPECT_EQ(budget.in_use(), 0U);
}

// A call of a method whose replies needed room is held unsent while as many such calls as may
// wait for room are under way or waiting already: it does not sit at the user service meanwhile.
// It is sent as they land, in turn, and refused unsent when held longer than a message may wait.
TEST_F(RoomPeer, CallsLikelyToNeedRoomAreHeldUnsentWhileAsManyAsMayWait) {
  server.reply({ok_headers, framed, ok_trailers});
  const Channel channel = open(std::chrono::seconds(2), 1);
  ASSERT_TRUE(workers.run(0, test::raw_call(channel, "q")).ok());  // its replies need room
  fill_budget();
  auto waits = workers.spawn(0, test::raw_call(channel, "q"));
  ASSERT_TRUE(server.wait_for_body_bytes(framed.size() + kStreamWindow, std::chrono::seconds(10)));
  auto held = workers.spawn(0, test::raw_call(channel, "q"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.streams_opened(), 2);
  empty_budget();
  EXPECT_TRUE(fakes::IoThreads::wait(std::move(waits)).ok());
  EXPECT_TRUE(fakes::IoThreads::wait(std::move(held)).ok());
  EXPECT_EQ(server.streams_opened(), 3);

  fill_budget();
  auto refused_waiting = workers.spawn(0, test::raw_call(channel, "q"));
  ASSERT_TRUE(server.wait_for_body_bytes(3 * framed.size() + kStreamWindow, std::chrono::seconds(10)));
  const Result<std::string> refused_held = workers.run(0, test::raw_call(channel, "q"));
  ASSERT_FALSE(refused_held.ok());
  EXPECT_EQ(refused_held.status().message, "no memory left for the reply, try again later");
  EXPECT_EQ(refused_held.status().retry_after, std::chrono::seconds(1));
  EXPECT_FALSE(fakes::IoThreads::wait(std::move(refused_waiting)).ok());
  EXPECT_EQ(server.streams_opened(), 4);  // the one held was never sent
  empty_budget();
  EXPECT_EQ(budget.in_use(), 0U);
}

}  // namespace
}  // namespace vantor::grpc
