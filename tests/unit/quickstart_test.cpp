// The quick-start user service through UserClient: one resource's whole life, the account "me"
// and a ticking metrics stream.
#include "fakes/io_threads.h"
#include "fakes/quickstart_service.h"
#include "protocol/user_client.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

namespace vantor::protocol {
namespace {

namespace asio = boost::asio;
namespace v1 = user::v1;

// Makes each UserClient call in turn over channel and logs a short word per step, or the status
// text if a step fails. If creation fails, only that status is returned, since every later team
// step needs its id. The final find after the delete logs the name of its status code.
asio::awaitable<std::vector<std::string>> walk_through(Channel channel) {
  std::vector<std::string> log;
  UserClient client(channel);
  log.push_back((co_await client.noop(v1::NoopRequest())).ok() ? "noop" : "noop failed");
  v1::FindAccountRequest me;
  me.set_id("me");
  auto account = co_await client.find_account(me);
  log.push_back(account.ok() ? "account " + account->account().id() : debug_string(account.status()));

  v1::CreateTeamRequest create;
  create.mutable_team()->set_name("Alpha");
  auto created = co_await client.create_team(create);
  if (!created.ok()) co_return std::vector<std::string>{debug_string(created.status())};
  const std::string id = created->team().id();
  log.push_back(created->team().has_created_at() ? "created with a time" : "created without a time");

  v1::UpdateTeamRequest update;
  *update.mutable_team() = created->team();
  update.mutable_team()->set_name("Beta");
  log.push_back((co_await client.update_team(update)).ok() ? "updated" : "update failed");
  v1::FindTeamRequest find;
  find.set_id(id);
  auto found = co_await client.find_team(find);
  log.push_back(found.ok() ? "found " + found->team().name() : debug_string(found.status()));
  auto all = co_await client.find_many_teams(v1::FindManyTeamsRequest());
  log.push_back(all.ok() ? "teams " + std::to_string(all->teams_size()) : debug_string(all.status()));
  auto valid = co_await client.validate_team(v1::ValidateTeamRequest());
  log.push_back(valid.ok() ? "errors " + std::to_string(valid->errors_size()) : debug_string(valid.status()));
  v1::DeleteTeamRequest remove;
  remove.set_id(id);
  log.push_back((co_await client.delete_team(remove)).ok() ? "deleted" : "delete failed");
  auto gone = co_await client.find_team(find);
  // status_code_name returns a string_view; data() builds the string that goes into the log,
  // "NotFound" in the expected run.
  log.push_back(gone.ok() ? "still there" : status_code_name(gone.status().code).data());

  v1::StreamDeviceMetricsRequest cadence;
  // Two items are read from the device metrics stream.
  cadence.set_cadence(0.01F);
  auto stream = co_await client.stream_device_metrics(cadence);
  if (stream.ok()) {
    for (int tick = 0; tick < 2; ++tick) {
      auto item = co_await stream->next();
      // "tick" needs the item to be present, to hold no error and to report online; an ended
      // stream, a failure or an offline device each log "no tick".
      log.push_back(item && item->ok() && (*item)->online() ? "tick" : "no tick");
    }
  }
  co_return log;
}

TEST(Quickstart, ServesTheLifeOfAResourceAndTicks) {
  fakes::FakeUserService service;
  fakes::serve_quickstart(service);
  fakes::IoThreads workers(1);
  // The expected log follows walk_through's order of steps. "teams 1" shows the new team is the
  // only one, and "NotFound" is the find after the delete.
  const std::vector<std::string> expected = {"noop",          "account me", "created with a time", "updated",
                                             "found Beta",    "teams 1",    "errors 0",            "deleted",
                                             "NotFound",      "tick",       "tick"};
  EXPECT_EQ(workers.run(0, walk_through(Channel::open(service.url()).value())), expected);
}

}  // namespace
}  // namespace vantor::protocol
