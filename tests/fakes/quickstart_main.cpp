// vantor-quickstart-user-service [--port PORT]: the quick-start user service on 127.0.0.1 (port
// 3005 unless given, the server's default user service address) until SIGINT or SIGTERM.
#include "quickstart_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  int port = 3005;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    char* end = nullptr;
    const long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
    if (argument == "--port" && end != nullptr && *end == '\0' && value >= 0 && value <= 65535) {
      port = static_cast<int>(value);
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--port PORT]\n", argv[0]);
      return 2;
    }
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vantor::fakes::FakeUserService service(port);
  service.keep_records(false);
  vantor::fakes::serve_quickstart(service);
  std::printf("quick-start user service listening on %s\n", service.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
