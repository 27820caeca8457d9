// The quick-start user service answers like a user service would, through grpc++'s own client.
#include "quickstart_service.h"
#include "vantor/user/v1/user.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantor::user::v1;

// Each test gets a new service from make_quickstart_service, on a port of its own, and a stub
// connected to it.
class QuickstartService : public testing::Test {
 protected:
  void SetUp() override {
    service_ = vantor::fakes::make_quickstart_service();
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 asks for any free port; BuildAndStart writes the bound port into port, which stays 0
    // if binding failed.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    // The server accepts messages up to the service's own limit rather than gRPC's default.
    builder.SetMaxReceiveMessageSize(vantor::fakes::kQuickstartMaxMessageBytes);
    // The service is registered by pointer, so it must outlive server_.
    builder.RegisterCallbackGenericService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = User::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  // A deadline of now cancels calls still pending instead of waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  // Members are destroyed in reverse order: stub_, then server_, then service_, so the server is
  // gone before the service it uses.
  std::unique_ptr<::grpc::CallbackGenericService> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<User::Stub> stub_;
};

// A team goes through create, update, list, delete and a final find. The update sends back the
// created team, so its created_at seconds must be unchanged. After the delete, the find gives
// NOT_FOUND.
TEST_F(QuickstartService, KeepsResourcesThroughTheirLifecycle) {
  ::grpc::ClientContext c1;
  CreateTeamRequest create;
  create.mutable_team()->set_name("ops");
  CreateTeamResponse created;
  ASSERT_TRUE(stub_->CreateTeam(&c1, create, &created).ok());
  const std::string id = created.team().id();
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(created.team().has_created_at());

  ::grpc::ClientContext c2;
  UpdateTeamRequest update;
  *update.mutable_team() = created.team();
  update.mutable_team()->set_description("on call");
  UpdateTeamResponse updated;
  ASSERT_TRUE(stub_->UpdateTeam(&c2, update, &updated).ok());
  EXPECT_EQ(updated.team().created_at().seconds(), created.team().created_at().seconds());

  ::grpc::ClientContext c3;
  FindManyTeamsRequest list;
  // Marks the filter field as set, but leaves it empty.
  list.mutable_filter();
  FindManyTeamsResponse teams;
  ASSERT_TRUE(stub_->FindManyTeams(&c3, list, &teams).ok());
  ASSERT_EQ(teams.teams_size(), 1);
  EXPECT_EQ(teams.teams(0).description(), "on call");

  ::grpc::ClientContext c4;
  DeleteTeamRequest del;
  del.set_id(id);
  DeleteTeamResponse deleted;
  ASSERT_TRUE(stub_->DeleteTeam(&c4, del, &deleted).ok());

  ::grpc::ClientContext c5;
  FindTeamRequest find;
  find.set_id(id);
  FindTeamResponse found;
  EXPECT_EQ(stub_->FindTeam(&c5, find, &found).error_code(), ::grpc::StatusCode::NOT_FOUND);
}

// The account "me" has a non-empty id, Noop succeeds, and an empty role validates with no errors.
TEST_F(QuickstartService, AnswersTheCallerAndTheProbes) {
  ::grpc::ClientContext c1;
  FindAccountRequest me;
  me.set_id("me");
  FindAccountResponse account;
  ASSERT_TRUE(stub_->FindAccount(&c1, me, &account).ok());
  EXPECT_FALSE(account.account().id().empty());

  ::grpc::ClientContext c2;
  NoopResponse noop;
  EXPECT_TRUE(stub_->Noop(&c2, NoopRequest(), &noop).ok());

  ::grpc::ClientContext c3;
  ValidateRoleRequest validate;
  validate.mutable_role();
  ValidateRoleResponse errors;
  ASSERT_TRUE(stub_->ValidateRole(&c3, validate, &errors).ok());
  EXPECT_EQ(errors.errors_size(), 0);
}

// Both code grants are accepted, even an empty code, and give a token owned by
// "quickstart-account" that lasts 3600 seconds. Each refresh token works once and gives a new
// access-token id; using it again gives UNAUTHENTICATED. A request with no grant set is
// INVALID_ARGUMENT.
TEST_F(QuickstartService, LogsInWithEitherCodeGrantAndRefreshesWhatItIssued) {
  // A gRPC ClientContext serves only one call, so each login builds a fresh one.
  const auto login = [&](const LoginRequest& request, LoginResponse& reply) {
    ::grpc::ClientContext context;
    return stub_->Login(&context, request, &reply);
  };
  LoginRequest code;
  code.mutable_authorization_code_grant()->set_code("");  // any code, even none
  LoginRequest device;
  device.mutable_device_code_grant()->set_device_code("d");
  for (const LoginRequest* request : {&code, &device}) {
    LoginResponse reply;
    ASSERT_TRUE(login(*request, reply).ok());
    EXPECT_FALSE(reply.access_token().id().empty());
    EXPECT_EQ(reply.access_token().owner_account_id(), "quickstart-account");
    EXPECT_EQ(reply.access_token().expires_in().seconds(), 3600);
    EXPECT_GT(reply.access_token().expires_at().seconds(), 0);

    LoginRequest refresh;
    refresh.mutable_refresh_token_grant()->set_refresh_token(reply.refresh_token());
    LoginResponse refreshed;
    ASSERT_TRUE(login(refresh, refreshed).ok());
    EXPECT_NE(refreshed.access_token().id(), reply.access_token().id());
    LoginResponse twice;
    const ::grpc::Status used_up = login(refresh, twice);
    EXPECT_EQ(used_up.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(used_up.error_message(), "Unknown refresh token");
  }
  LoginResponse none;
  EXPECT_EQ(login(LoginRequest(), none).error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
}

// info is meaningful only when status is OK.
struct Uploaded {
  ::grpc::Status status;
  FileInfo info;
};

// One UploadFile call: the description (unless left out), then each chunk as a message.
Uploaded upload(User::Stub& stub, const std::string& filename, const std::vector<std::string>& chunks,
                bool describe = true) {
  ::grpc::ClientContext context;
  UploadFileResponse reply;
  auto writer = stub.UploadFile(&context, &reply);
  UploadFileRequest message;
  if (describe) {
    message.mutable_file_info()->set_filename(filename);
    // This write's result is not checked; a refusal shows up later in Finish's status.
    writer->Write(message);
  }
  for (const std::string& chunk : chunks) {
    message.set_chunk(chunk);
    // Write returns false once the stream is broken, for example when the service ended the call,
    // so no more chunks are sent.
    if (!writer->Write(message)) break;  // the service refused the upload
  }
  // WritesDone must come before Finish, so the service sees the stream end and can answer with its
  // status.
  writer->WritesDone();
  ::grpc::Status status = writer->Finish();
  return {status, reply.file_info()};
}

// content is every chunk joined in order; messages counts the reply messages.
struct Downloaded {
  ::grpc::Status status;
  std::string content;
  int messages = 0;
};

Downloaded download(User::Stub& stub, const std::string& id) {
  ::grpc::ClientContext context;
  DownloadFileRequest request;
  request.set_id(id);
  auto reader = stub.DownloadFile(&context, request);
  Downloaded result;
  DownloadFileResponse chunk;
  // Read returns false at the end of the stream or on error; Finish then tells which, so content
  // may be partial when status is not OK.
  while (reader->Read(&chunk)) {
    result.content += chunk.chunk();
    ++result.messages;
  }
  result.status = reader->Finish();
  return result;
}

TEST_F(QuickstartService, KeepsUploadedFilesAndServesThemBack) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // 200,000 bytes need 4 messages, since three messages of 65,536 bytes hold only 196,608.
    int messages;  // of the download: 64 KiB each
  };
  const Case cases[] = {
      {"hello.txt", {"hello\n"}, 1},
      {"empty", {}, 0},
      {"two parts", {std::string(100'000, 'a'), std::string(100'000, 'b')}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uploaded up = upload(*stub_, c.name, c.chunks);
    ASSERT_TRUE(up.status.ok()) << up.status.error_message();
    std::string content;
    for (const std::string& chunk : c.chunks) content += chunk;
    EXPECT_FALSE(up.info.id().empty());
    EXPECT_EQ(up.info.filename(), c.name);
    // The stored length is the sum of the chunks, for example 200,000 for "two parts".
    EXPECT_EQ(up.info.length(), content.size());

    ::grpc::ClientContext find_context;
    FindFileInfoRequest find;
    find.set_id(up.info.id());
    FindFileInfoResponse found;
    ASSERT_TRUE(stub_->FindFileInfo(&find_context, find, &found).ok());
    EXPECT_EQ(found.file_info().filename(), c.name);

    const Downloaded down = download(*stub_, up.info.id());
    ASSERT_TRUE(down.status.ok()) << down.status.error_message();
    EXPECT_EQ(down.content, content);
    EXPECT_EQ(down.messages, c.messages);
  }
}

TEST_F(QuickstartService, RefusesUnknownFilesBadUploadsAndFilesPastItsCap) {
  // Unknown ids give NOT_FOUND for both download and FindFileInfo, and an upload with no
  // description gives INVALID_ARGUMENT.
  EXPECT_EQ(download(*stub_, "nothing").status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  ::grpc::ClientContext find_context;
  FindFileInfoRequest find;
  find.set_id("nothing");
  FindFileInfoResponse found;
  EXPECT_EQ(stub_->FindFileInfo(&find_context, find, &found).error_code(), ::grpc::StatusCode::NOT_FOUND);

  EXPECT_EQ(upload(*stub_, "x", {"content"}, false).status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);

  // 64 MiB in all: 40 MiB fit, 30 more do not, and the refused upload leaves its room free.
  const std::vector<std::string> forty(40, std::string(1 << 20, 'x'));
  ASSERT_TRUE(upload(*stub_, "forty", forty).status.ok());
  const std::vector<std::string> thirty(30, std::string(1 << 20, 'y'));
  const Uploaded refused = upload(*stub_, "thirty", thirty);
  EXPECT_EQ(refused.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(), "The quick-start user service keeps at most 64 MiB of files");
  // 40 + 20 = 60 MiB fits under 64 only because none of the refused 30 MiB was kept.
  const std::vector<std::string> twenty(20, std::string(1 << 20, 'z'));
  EXPECT_TRUE(upload(*stub_, "twenty", twenty).status.ok());
}

// A client that leaves during an upload (its call cancelled, its stream never ended) has uploaded
// nothing: no record is left of it, although the service had read its description and content.
TEST_F(QuickstartService, AnUploadWhoseClientLeavesStoresNothing) {
  // Ten cancelled uploads come before one upload that completes.
  constexpr int kLeft = 10;
  for (int i = 0; i < kLeft; ++i) {
    ::grpc::ClientContext context;
    UploadFileResponse reply;
    auto writer = stub_->UploadFile(&context, &reply);
    UploadFileRequest message;
    message.mutable_file_info()->set_filename("left.bin");
    ASSERT_TRUE(writer->Write(message));
    // Larger than the stream's window: the write ends only once the service reads it, after the
    // description.
    message.set_chunk(std::string(1 << 20, 'x'));
    ASSERT_TRUE(writer->Write(message));
    // Both writes were accepted before the cancel, so the cancel reaches an upload already in
    // progress; Finish must report CANCELLED.
    context.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
  }
  const Uploaded kept = upload(*stub_, "kept.txt", {"kept"});
  ASSERT_TRUE(kept.status.ok()) << kept.status.error_message();

  // Ids count from 1 across everything stored: of the ids that the uploads could have taken, only
  // the finished upload's names a file. (The service learns of a cancellation on a thread of its
  // own, so a record is looked for until it is gone, within a generous bound.)
  const auto found = [&](const std::string& id) {
    ::grpc::ClientContext context;
    FindFileInfoRequest find;
    find.set_id(id);
    FindFileInfoResponse info;
    return stub_->FindFileInfo(&context, find, &info).ok();
  };
  // If the kept file's id is 11, ids 1 through 21 are checked, and only 11 may be found.
  const int last = std::stoi(kept.info.id()) + kLeft;
  for (int id = 1; id <= last; ++id) {
    if (std::to_string(id) == kept.info.id()) {
      EXPECT_TRUE(found(kept.info.id()));
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 seconds while the record is still found; the check after the
    // loop decides the result.
    while (found(std::to_string(id)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(found(std::to_string(id))) << "a record of a cancelled upload: " << id;
  }
}

// Reads three items, each with device_count 3, and then cancels; the stream must end with
// CANCELLED.
TEST_F(QuickstartService, MetricsStreamsTickUntilCancelled) {
  ::grpc::ClientContext context;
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
  // Items already in flight are drained until Read returns false; only then is Finish called.
  while (reader->Read(&item)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

}  // namespace
