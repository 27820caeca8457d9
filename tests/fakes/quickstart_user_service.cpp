// vantor-quickstart-user-service: the in-memory user service of the quick start, on HOST:PORT.
#include "quickstart_service.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {
// Set by the SIGINT and SIGTERM handlers and polled by the loop in main; it is atomic so that the
// handler's store is seen by the waiting thread.
std::atomic<bool> stop_requested{false};
}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:3005";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--listen" takes the next argument as the address only when one follows, so a trailing
    // "--listen" falls to the else branch and exits with status 1 after printing the usage.
    if ((arg == "--listen" || arg == "-l") && i + 1 < argc) {
      address = argv[++i];
    } else {
      // Asked for, the usage is the output; otherwise it explains a refusal.
      const bool help = arg == "--help" || arg == "-h";
      std::fprintf(help ? stdout : stderr, "usage: %s [--listen HOST:PORT]   (default 127.0.0.1:3005)\n", argv[0]);
      return help ? 0 : 1;
    }
  }

  auto service = vantor::fakes::make_quickstart_service();
  ::grpc::ServerBuilder builder;
  int port = 0;
  // BuildAndStart writes the bound port into `port`, and it stays 0 when the address cannot be
  // bound, which is why the check below looks at it as well as at a null server.
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port);
  // Without this the server would refuse an upload that carries a whole file in one message larger
  // than gRPC's default receive limit.
  builder.SetMaxReceiveMessageSize(vantor::fakes::kQuickstartMaxMessageBytes);
  builder.RegisterCallbackGenericService(service.get());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "quickstart user service: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::fprintf(stderr, "quickstart user service: listening on %s (port %d)\n", address.c_str(), port);

  std::signal(SIGINT, [](int) { stop_requested = true; });
  std::signal(SIGTERM, [](int) { stop_requested = true; });
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // In-flight calls get up to two seconds to finish before the server cancels them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
