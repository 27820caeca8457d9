// new_user_client against the grpc++ fake user service: what the calls carry.
#include "server/v1/user_client_factory.h"

#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

namespace vantor::server::v1 {
namespace {

namespace v1 = user::v1;

// Each noop builds a fresh client from a clone of the one channel, with the given authorization
// value, and runs the call on the single IO worker.
class NewUserClient : public ::testing::Test {
 protected:
  grpc::Result<v1::NoopResponse> noop(std::string authorization) {
    // The coroutine captures authorization by reference. That reference stays valid because
    // workers.run returns only with the call's result.
    auto call = [&]() -> boost::asio::awaitable<grpc::Result<v1::NoopResponse>> {
      auto client = new_user_client(channel.clone(), authorization);
      v1::NoopRequest request;
      co_return co_await client.noop(request);
    };
    return workers.run(0, call());
  }

  fakes::FakeUserService service;
  fakes::IoThreads workers{1};
  grpc::Channel channel = grpc::Channel::open(service.url()).value();
};

TEST_F(NewUserClient, EveryCallCarriesTheValueUnchanged) {
  service.reply("Noop", v1::NoopResponse());
  // The values include an empty one and one with a tab and a double space. Each must arrive
  // exactly once and unchanged, whatever scheme word it starts with.
  for (std::string value : {"Bearer abc.def-ghi", "Basic dXNlcjpwdw==", "bare", "", "a\tb  c"}) {
    auto reply = noop(value);
    ASSERT_TRUE(reply.ok()) << grpc::debug_string(reply.status());
    auto calls = service.calls();
    ASSERT_FALSE(calls.empty());
    const auto& call = calls.back();
    ASSERT_NE(call.metadata_value("authorization"), nullptr) << value;
    EXPECT_EQ(*call.metadata_value("authorization"), value);
    EXPECT_EQ(call.metadata.count("authorization"), 1u);
    for (const auto& [name, ignored] : call.metadata) {
      EXPECT_FALSE(name.starts_with("x-")) << name;  // nothing of our own besides the credential
    }
  }
}

TEST_F(NewUserClient, AValueThatIsNoMetadataFailsBeforeSending) {
  service.reply("Noop", v1::NoopResponse());
  // A newline, another control byte, DEL and an embedded NUL are each refused as metadata values.
  // The NUL string is built with an explicit length so the byte is kept.
  for (std::string value : {std::string("a\nb"), std::string("a\x01"), std::string("a\x7f"),
                            std::string("nul\0x", 5)}) {
    auto reply = noop(value);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().code, grpc::StatusCode::kInvalidArgument);
    EXPECT_EQ(reply.status().message, kInvalidMetadataValue);
  }
  // No case reached the service, so the refusal happens before any request is sent.
  EXPECT_TRUE(service.calls().empty());
}

}  // namespace
}  // namespace vantor::server::v1
