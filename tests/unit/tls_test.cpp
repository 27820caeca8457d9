// https user services: the certificate must come from a trusted authority and name the host.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/test_authority.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <gtest/gtest.h>

namespace vantor::grpc {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;

// Each test gets its own authority, whose PEM is passed to the channel as its anchors, and a
// single IO worker thread on which each call runs to the end.
class Tls : public testing::Test {
 protected:
  // A TLS service with `certificate`, answering FindTeam; the outcome of one call through a channel
  // to `host` that trusts `anchors`.
  Result<std::string> call(const fakes::TestCertificate& certificate, const std::string& host,
                           const std::string& anchors) {
    // Port 0 leaves the choice of port to the service, which port() then reports. The service
    // lives for this one call only.
    fakes::FakeUserService service(0, fakes::ServerTls{certificate.certificate_pem, certificate.private_key_pem});
    service.on("FindTeam", [](const RecordedCall& recorded) {
      // The reply echoes the first request message behind a prefix, so a successful result shows
      // the bytes crossed the TLS connection both ways.
      return ScriptedReply{.messages = {"over tls: " + recorded.requests.at(0)}};
    });
    // The host goes into the URL exactly as given, so one certificate is checked against a name in
    // one call and an IP address in another.
    Result<Channel> channel =
        Channel::open("https://" + host + ":" + std::to_string(service.port()), ChannelOptions{anchors});
    // Only a channel that fails to open returns early. Handshake failures come back as the call's
    // status instead, since opening an https address connects to nothing, as the anchors test
    // below shows.
    if (!channel.ok()) return channel.status();
    return workers.run(0, test::raw_call(*channel, "q"));
  }

  fakes::TestAuthority authority;
  fakes::IoThreads workers{1};
};

TEST_F(Tls, CertificateFromTheTrustedAuthorityForTheHostSucceeds) {
  const fakes::TestCertificate certificate = authority.issue({"localhost"}, {"127.0.0.1"});
  EXPECT_EQ(call(certificate, "localhost", authority.certificate_pem()).value(), "over tls: q");
  EXPECT_EQ(call(certificate, "127.0.0.1", authority.certificate_pem()).value(), "over tls: q");
}

TEST_F(Tls, UntrustedCertificateFailsTheConnection) {
  // A second authority, whose certificates chain to nothing the channel trusts.
  const fakes::TestAuthority stranger("Some other authority");
  const Result<std::string> result = call(stranger.issue({"localhost"}), "localhost", authority.certificate_pem());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kUnavailable);
  EXPECT_NE(result.status().message.find("certificate verify failed"), std::string::npos) << result.status().message;
}

TEST_F(Tls, CertificateForAnotherNameFailsTheConnection) {
  const Result<std::string> result =
      call(authority.issue({"users.example"}, {"127.0.0.2"}), "localhost", authority.certificate_pem());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kUnavailable);
  EXPECT_FALSE(call(authority.issue({"users.example"}, {"127.0.0.2"}), "127.0.0.1", authority.certificate_pem()).ok());
}

TEST(TlsAnchors, UnreadableAnchorsRefuseTheAddress) {
  // Anchors that are no readable certificate fail at open with kInvalidArgument, before any
  // connection is tried.
  const Result<Channel> channel = Channel::open("https://localhost:1", ChannelOptions{"not a certificate"});
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.status().code, StatusCode::kInvalidArgument);
  // The public web roots (Debian's Mozilla set) load by default; http addresses need none.
  EXPECT_TRUE(Channel::open("https://localhost:1").ok());
  // An http address never reads its anchors, so even unreadable ones are accepted.
  EXPECT_TRUE(Channel::open("http://localhost:1", ChannelOptions{"not a certificate"}).ok());
}

}  // namespace
}  // namespace vantor::grpc
