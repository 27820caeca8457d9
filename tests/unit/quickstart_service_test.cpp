// The quick-start user service answers like a user service would, through grpc++'s own client.
#include "quickstart_service.h"
#include "vantor/user/v1/user.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace {

using namespace vantor::user::v1;

class QuickstartService : public testing::Test {
 protected:
  void SetUp() override {
    service_ = vantor::fakes::make_quickstart_service();
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = User::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<User::Stub> stub_;
};

TEST_F(QuickstartService, KeepsResourcesThroughTheirLifecycle) {
  grpc::ClientContext c1;
  CreateTeamRequest create;
  create.mutable_team()->set_name("ops");
  CreateTeamResponse created;
  ASSERT_TRUE(stub_->CreateTeam(&c1, create, &created).ok());
  const std::string id = created.team().id();
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(created.team().has_created_at());

  grpc::ClientContext c2;
  UpdateTeamRequest update;
  *update.mutable_team() = created.team();
  update.mutable_team()->set_description("on call");
  UpdateTeamResponse updated;
  ASSERT_TRUE(stub_->UpdateTeam(&c2, update, &updated).ok());
  EXPECT_EQ(updated.team().created_at().seconds(), created.team().created_at().seconds());

  grpc::ClientContext c3;
  FindManyTeamsRequest list;
  list.mutable_filter();
  FindManyTeamsResponse teams;
  ASSERT_TRUE(stub_->FindManyTeams(&c3, list, &teams).ok());
  ASSERT_EQ(teams.teams_size(), 1);
  EXPECT_EQ(teams.teams(0).description(), "on call");

  grpc::ClientContext c4;
  DeleteTeamRequest del;
  del.set_id(id);
  DeleteTeamResponse deleted;
  ASSERT_TRUE(stub_->DeleteTeam(&c4, del, &deleted).ok());

  grpc::ClientContext c5;
  FindTeamRequest find;
  find.set_id(id);
  FindTeamResponse found;
  EXPECT_EQ(stub_->FindTeam(&c5, find, &found).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(QuickstartService, AnswersTheCallerAndTheProbes) {
  grpc::ClientContext c1;
  FindAccountRequest me;
  me.set_id("me");
  FindAccountResponse account;
  ASSERT_TRUE(stub_->FindAccount(&c1, me, &account).ok());
  EXPECT_FALSE(account.account().id().empty());

  grpc::ClientContext c2;
  NoopResponse noop;
  EXPECT_TRUE(stub_->Noop(&c2, NoopRequest(), &noop).ok());

  grpc::ClientContext c3;
  ValidateRoleRequest validate;
  validate.mutable_role();
  ValidateRoleResponse errors;
  ASSERT_TRUE(stub_->ValidateRole(&c3, validate, &errors).ok());
  EXPECT_EQ(errors.errors_size(), 0);

  grpc::ClientContext c4;
  UploadFileResponse upload;
  auto writer = stub_->UploadFile(&c4, &upload);
  writer->WritesDone();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(QuickstartService, MetricsStreamsTickUntilCancelled) {
  grpc::ClientContext context;
  StreamTeamMetricsRequest request;
  request.set_id("t");
  request.set_cadence(0.05f);
  auto reader = stub_->StreamTeamMetrics(&context, request);
  StreamTeamMetricsResponse item;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader->Read(&item));
    EXPECT_EQ(item.device_count(), 3u);
  }
  context.TryCancel();
  while (reader->Read(&item)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
