// The real vantor-rest-server binary, started by a test with its own arguments and environment;
// standard output and error are captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vantor::server::testing {

struct Exit {
  int status = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;
};

class ServerProcess {
 public:
  // `env` is applied to a copy of this process's environment from which the server's own
  // variables (USER_URL, PORT, VANTOR_LOG, VANTOR_LOG_STYLE) have been removed; a nullopt value
  // removes a variable.
  ServerProcess(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {});
  // Another program of ours (a tool), started the same way.
  ServerProcess(std::string program, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {});
  ~ServerProcess();  // kills the process when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error holds `text`; false on timeout or when the process ended first.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int number);
  // Waits for the end of the process and of its output.
  std::optional<Exit> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string out();
  std::string err();
  pid_t pid() const { return pid_; }

 private:
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

}  // namespace vantor::server::testing
