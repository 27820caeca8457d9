// The channel's thread failing with an exception (out of memory) while calls are in flight: the
// calls end, the failure is reported, and the next call dials anew. An executable of its own,
// since it replaces the global operator new to make one allocation of the channel's thread fail.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace {

std::atomic<bool> fail_next_channel_allocation{false};

bool on_channel_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::string_view(name) == "vantor-channel";
}

}  // namespace

// Every plain form is replaced, so that each allocation and its release go through the same pair
// (the address sanitizer checks that they match).
void* operator new(std::size_t size) {
  if (fail_next_channel_allocation.load(std::memory_order_relaxed) && on_channel_thread() &&
      fail_next_channel_allocation.exchange(false)) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }

namespace vantor::grpc {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;

TEST(ChannelFailure, CallsInFlightEndAndTheNextCallDialsAnew) {
  fakes::FakeUserService service;
  service.on("FindTeam", [](const RecordedCall& call) {
    const bool stall = call.requests.at(0) == "stalled";
    return ScriptedReply{.messages = {"echo:" + call.requests.at(0)},
                         .delay = stall ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0)};
  });
  std::mutex mutex;
  std::vector<std::string> reported;
  ChannelOptions options;
  options.on_failure = [&](std::string_view description) {
    const std::lock_guard lock(mutex);
    reported.emplace_back(description);
  };
  // The workers outlive the channel, as in the server: the channel thread may still be posting
  // the last call's events to a worker's io_context when the call's outcome is read.
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(service.url(), std::move(options)).value();

  auto stalled = workers.spawn(0, test::raw_call(channel, "stalled"));
  for (int i = 0; i < 1000 && service.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(service.calls().size(), 1U);

  // The next allocation on the channel's thread fails: the call that wakes it up (its outcome
  // depends on where the failure lands, but it ends) takes the connection down with it.
  fail_next_channel_allocation = true;
  const Result<std::string> trigger = workers.run(0, test::raw_call(channel, "trigger"));
  EXPECT_FALSE(fail_next_channel_allocation);
  if (!trigger.ok()) {
    EXPECT_EQ(trigger.status().message, "the channel to the user service failed");
  }

  const Result<std::string> ended = fakes::IoThreads::wait(std::move(stalled));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.status().code, StatusCode::kUnknown);
  EXPECT_EQ(ended.status().message, "the channel to the user service failed");
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(reported, std::vector<std::string>{"std::bad_alloc"});
  }

  EXPECT_FALSE(channel.closed());
  const Result<std::string> later = workers.run(0, test::raw_call(channel, "later"));
  ASSERT_TRUE(later.ok()) << later.status().message;
  EXPECT_EQ(*later, "echo:later");
}

}  // namespace
}  // namespace vantor::grpc
