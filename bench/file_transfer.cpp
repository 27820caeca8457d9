// File upload and download through vantor-rest-server beside the same transfer made straight to
// the user service, and the server's peak memory. The user service is the grpc++ fake: it keeps
// the uploaded file and serves a stored one in chunks of CHUNK_KIB KiB.
//
//   file_transfer [SERVER_BINARY] [MEGABYTES=50] [SLOW_SECONDS=8] [CHUNK_KIB=64]
//
// Each transfer is made kRepeats times and the fastest is reported (a shared machine's load only
// ever slows a run down). Each kind of transfer gets a fresh server process, since peak RSS is a
// process's lifetime high-water mark:
//   upload:   receive phase (request start to the last body byte written by the client), send
//             phase (from then to the reply: the server sends the spooled file with UploadFile),
//             and a direct grpc++ UploadFile of the same file;
//   download: GET /v1/files/{id} read at full speed, and a direct grpc++ DownloadFile;
//   slow:     GET read at 1 MB/s for SLOW_SECONDS, then the client leaves;
// and for each, the server's peak RSS above its RSS when idle. Then stalled downloads: 40 of an
// endless file in 64 KiB chunks, and 20 in 2 MiB chunks, each from a client that reads nothing; the
// server's RSS above idle once the user service has stopped sending (what they hold, and what was
// freed on the way and is still resident), and the least of it within the next 10 s (what they
// hold, once freed memory has gone back).
#include "fakes/fake_user_service.h"
#include "vantor/user/v1/user.grpc.pb.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace v1 = vantor::user::v1;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRepeats = 3;
constexpr std::string_view kBoundary = "bench-boundary-7f3a";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t free_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A kB figure of /proc/PID/status ("VmRSS", "VmHWM").
long status_kb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

class Server {
 public:
  Server(const std::string& binary, const std::string& user_url) : port_(free_port()) {
    const std::string url = "USER_URL=" + user_url;
    const std::string port = "PORT=" + std::to_string(port_);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(url.c_str()));
    env.push_back(const_cast<char*>(port.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {binary.c_str(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0) {
      throw std::runtime_error("cannot start " + binary);
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
      asio::io_context context;
      tcp::socket socket(context);
      boost::system::error_code error;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, error);
      if (!error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idle_kb_ = status_kb(pid_, "VmRSS");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the server did not start listening");
  }
  ~Server() {
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Peak RSS above idle, in MiB.
  [[nodiscard]] double peak_above_idle_mib() const {
    return static_cast<double>(status_kb(pid_, "VmHWM") - idle_kb_) / 1024.0;
  }
  // RSS above idle now, in MiB.
  [[nodiscard]] double above_idle_mib() const {
    return static_cast<double>(status_kb(pid_, "VmRSS") - idle_kb_) / 1024.0;
  }
  // Takes the RSS now as the idle one.
  void take_idle() { idle_kb_ = status_kb(pid_, "VmRSS"); }

 private:
  std::uint16_t port_;
  pid_t pid_ = 0;
  long idle_kb_ = 0;
};

struct Upload {
  double receive_s;
  double send_s;
  std::string status_line;
};

Upload upload_through(std::uint16_t port, const std::string& content) {
  const std::string part_head = "--" + std::string(kBoundary) +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
  const std::string head = "POST /v1/fileUpload HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer bench\r\n"
                           "Content-Type: multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\nContent-Length: " +
                           std::to_string(part_head.size() + content.size() + tail.size()) +
                           "\r\nConnection: close\r\n\r\n";
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const auto start = Clock::now();
  asio::write(socket, std::array{asio::buffer(head), asio::buffer(part_head), asio::buffer(content), asio::buffer(tail)});
  const auto sent = Clock::now();
  std::string reply;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(reply), error);
  return {std::chrono::duration<double>(sent - start).count(), seconds_since(sent), reply.substr(0, reply.find("\r\n"))};
}

// Reads the reply to its end (or, with a rate, for `limit_s` seconds at that many bytes per second).
std::size_t download_through(std::uint16_t port, double rate = 0, double limit_s = 0) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  if (rate > 0) socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  asio::write(socket, asio::buffer(std::string("GET /v1/files/stored HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")));
  const auto start = Clock::now();
  std::vector<char> buffer(rate > 0 ? 16 * 1024 : 256 * 1024);
  std::size_t total = 0;
  for (;;) {
    if (rate > 0) {
      if (seconds_since(start) > limit_s) break;
      const double due = static_cast<double>(total) / rate - seconds_since(start);
      if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
    }
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    total += n;
    if (error) break;
  }
  return total;
}

double mb_per_s(std::size_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

// Clients that ask for a download and read nothing (a small receive buffer, so that little of it
// waits in their sockets), kept open until dropped.
std::vector<tcp::socket> stall_downloads(asio::io_context& context, std::uint16_t port, int clients) {
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < clients; ++i) {
    tcp::socket& socket = sockets.emplace_back(context);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string("GET /v1/files/stored HTTP/1.1\r\nHost: bench\r\n\r\n")));
  }
  return sockets;
}

// Waits until at least `at_least` chunks have been produced and none for half a second (thirty
// seconds at most).
void wait_until_stalled(const std::atomic<std::size_t>& produced, std::size_t at_least) {
  std::size_t seen = 0;
  for (int quiet = 0, round = 0; quiet < 5 && round < 300; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = produced;
    quiet = now == seen && now >= at_least ? quiet + 1 : 0;
    seen = now;
  }
}

// Stalled downloads of an endless file in `chunk`-byte chunks through a fresh server, whose
// workers have each served a download before its idle RSS is taken.
void stalled_downloads(const std::string& binary, vantor::fakes::FakeUserService& service, std::size_t chunk,
                       int clients, std::size_t stalled_at) {
  Server server(binary, service.url());
  v1::DownloadFileResponse warm;
  warm.set_chunk(std::string(kChunk, 'w'));
  service.on("DownloadFile", [message = warm.SerializeAsString()](const vantor::fakes::RecordedCall&) {
    return vantor::fakes::ScriptedReply{.messages = {message, message, message, message}};
  });
  for (int i = 0; i < 16; ++i) download_through(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.take_idle();

  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  v1::DownloadFileResponse endless;
  endless.set_chunk(std::string(chunk, 'e'));
  service.on("DownloadFile", [produced, message = endless.SerializeAsString()](const vantor::fakes::RecordedCall&) {
    return vantor::fakes::ScriptedReply{.generate = [produced, message](std::size_t) -> std::optional<std::string> {
      ++*produced;
      return message;
    }};
  });
  asio::io_context context;
  const std::vector<tcp::socket> sockets = stall_downloads(context, server.port(), clients);
  wait_until_stalled(*produced, static_cast<std::size_t>(clients) * stalled_at);
  const double stalled = server.above_idle_mib();
  double least = stalled;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    least = std::min(least, server.above_idle_mib());
  }
  std::printf("%d stalled downloads of %zu KiB chunks: RSS +%.1f MiB once stalled, +%.1f MiB at least within 10 s\n",
              clients, chunk / 1024, stalled, least);
}

// One UploadFile call straight to the user service with the file's two messages: its duration.
double upload_direct(v1::User::Stub& stub, const std::string& content) {
  ::grpc::ClientContext context;
  v1::UploadFileResponse reply;
  const auto start = Clock::now();
  auto writer = stub.UploadFile(&context, &reply);
  v1::UploadFileRequest info;
  info.mutable_file_info()->set_filename("bench.bin");
  info.mutable_file_info()->set_length(static_cast<std::uint32_t>(content.size()));
  writer->Write(info);
  v1::UploadFileRequest chunk;
  chunk.set_chunk(content);
  writer->Write(chunk);
  writer->WritesDone();
  if (!writer->Finish().ok()) throw std::runtime_error("direct upload failed");
  return seconds_since(start);
}

// One DownloadFile call straight to the user service, read to its end: its duration.
double download_direct(v1::User::Stub& stub) {
  ::grpc::ClientContext context;
  v1::DownloadFileRequest request;
  request.set_id("stored");
  const auto start = Clock::now();
  auto reader = stub.DownloadFile(&context, request);
  for (v1::DownloadFileResponse message; reader->Read(&message);) {
  }
  if (!reader->Finish().ok()) throw std::runtime_error("direct download failed");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : VANTOR_SERVER_BINARY;
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 50;
  const double slow_seconds = argc > 3 ? std::stod(argv[3]) : 8;
  const std::size_t chunk_size = argc > 4 ? std::stoul(argv[4]) * 1024 : kChunk;
  std::string content(megabytes * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);

  vantor::fakes::FakeUserService service;
  service.reply("Noop", v1::NoopResponse());
  v1::UploadFileResponse stored;
  stored.mutable_file_info()->set_id("stored");
  service.reply("UploadFile", stored);
  v1::FindFileInfoResponse found;
  found.mutable_file_info()->set_id("stored");
  found.mutable_file_info()->set_filename("bench.bin");
  service.reply("FindFileInfo", found);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < content.size(); at += chunk_size) {
    v1::DownloadFileResponse message;
    message.set_chunk(content.substr(at, chunk_size));
    chunks.push_back(message.SerializeAsString());
  }
  service.on("DownloadFile", [&chunks](const vantor::fakes::RecordedCall&) {
    return vantor::fakes::ScriptedReply{.messages = chunks};
  });

  std::printf("file of %zu MB, downloaded in %zu KiB chunks; the machine may be shared, so figures vary between runs\n",
              megabytes, chunk_size / 1024);
  {
    Server server(binary, service.url());
    Upload best{1e9, 1e9, {}};
    for (int i = 0; i < kRepeats; ++i) {
      const Upload upload = upload_through(server.port(), content);
      best.receive_s = std::min(best.receive_s, upload.receive_s);
      best.send_s = std::min(best.send_s, upload.send_s);
      best.status_line = upload.status_line;
    }
    std::printf("upload through server: %s; receive %.0f MB/s (%.3f s), send %.0f MB/s (%.3f s); peak RSS +%.1f MiB\n",
                best.status_line.c_str(), mb_per_s(content.size(), best.receive_s), best.receive_s,
                mb_per_s(content.size(), best.send_s), best.send_s, server.peak_above_idle_mib());
  }
  {
    Server server(binary, service.url());
    double best = 1e9;
    std::size_t bytes = 0;
    for (int i = 0; i < kRepeats; ++i) {
      const auto start = Clock::now();
      bytes = download_through(server.port());
      best = std::min(best, seconds_since(start));
    }
    std::printf("download through server: %zu bytes, %.0f MB/s (%.3f s); peak RSS +%.1f MiB\n", bytes,
                mb_per_s(content.size(), best), best, server.peak_above_idle_mib());
  }
  {
    Server server(binary, service.url());
    const std::size_t bytes = download_through(server.port(), 1e6, slow_seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("slow download (1 MB/s for %.0f s, then gone): %zu bytes read; peak RSS +%.1f MiB\n", slow_seconds,
                bytes, server.peak_above_idle_mib());
  }

  const auto channel = ::grpc::CreateChannel(service.url().substr(std::string("http://").size()),
                                           ::grpc::InsecureChannelCredentials());
  const auto stub = v1::User::NewStub(channel);
  double upload_s = 1e9;
  double download_s = 1e9;
  for (int i = 0; i < kRepeats; ++i) {
    upload_s = std::min(upload_s, upload_direct(*stub, content));
    download_s = std::min(download_s, download_direct(*stub));
  }
  std::printf("upload direct (grpc++): %.0f MB/s (%.3f s)\n", mb_per_s(content.size(), upload_s), upload_s);
  std::printf("download direct (grpc++): %.0f MB/s (%.3f s)\n", mb_per_s(content.size(), download_s), download_s);

  // A 2 MiB chunk takes a while to pass: the second is produced only once the server has taken the
  // first.
  stalled_downloads(binary, service, kChunk, 40, 1);
  stalled_downloads(binary, service, std::size_t{2} << 20, 20, 2);
  return 0;
}
