// vantor-rest-server: the process entry and the start-up sequence.
#include "grpc/channel.h"
#include "grpc/user_client.h"
#include "server/allocator.h"
#include "server/http/descriptors.h"
#include "server/http/runtime.h"
#include "server/http/server.h"
#include "log/log.h"
#include "replies/reply_budget.h"
#include "server/options.h"
#include "server/startup.h"
#include "server/v1/routes.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vantor::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr log::Target kLog(kLogTarget);

// How the start-up sequence ends: the server ran and stopped (status 0), the command line ended
// the process (its own status and output), or a step failed (the error's debug description).
struct Served {};
struct Failed {
  std::string debug;
};
using Outcome = std::variant<Served, OptionsExit, Failed>;

std::string os_error_debug(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {:?} }}", ec.value(), ec.message());
}

asio::awaitable<Outcome> start_up(int argc, const char* const* argv, http::Runtime& runtime) {
  // Read the command line first: --help and --version end the process before anything starts.
  ParsedOptions parsed = parse_options(argc, argv);
  if (auto* exit = std::get_if<OptionsExit>(&parsed)) co_return std::move(*exit);
  const AppOpts& opts = std::get<AppOpts>(parsed);

  // The log filter comes from the command line, whatever the environment held; only then is the
  // logger built, so that every later step can log.
  ::setenv(log::kFilterVariable, std::string(log_filter_text(opts)).c_str(), 1);
  log::install_from_env(opts.systemd);

  // Open the channel to the user service at its configured address (with TLS for https).
  std::string user_url = env_text(kUserUrlVariable, kDefaultUserUrl);
  // Whole replies hold room of one budget from their message's first byte to their client's last:
  // the channel takes it as messages arrive, the server's writers hold it while replies wait.
  replies::ReplyBudget reply_budget(http::Limits{}.reply_memory);
  grpc::ChannelOptions channel_options;
  channel_options.reply_room.budget = &reply_budget;
  channel_options.on_failure = [](std::string_view description) {
    kLog.error("the channel to the user service failed ({}): its calls in flight ended; the next call connects anew",
               description);
  };
  grpc::Result<grpc::Channel> opened = grpc::Channel::open(user_url, std::move(channel_options));
  if (!opened) co_return Failed{grpc::debug_string(opened.status())};
  grpc::Channel channel = std::move(*opened);

  // Connect once: a user service that cannot be reached stops the start-up here.
  if (grpc::Status connected = channel.connect(); !connected.ok()) {
    kLog.error("{}", kFailedConnecting);
    co_return Failed{grpc::debug_string(connected)};
  }

  // Probe the user service with one call on a client without metadata, so that a wrong peer is
  // found before the server takes requests.
  {
    grpc::UserClient probe(channel.clone());
    user::v1::NoopRequest request;
    auto reply = co_await probe.noop(request);
    if (!reply) co_return Failed{grpc::debug_string(reply.status())};
  }
  std::string logged_url = redact_password(user_url);
  kLog.record(log::Level::kInfo, kConnected, {{"user_url", logged_url}});

  // Read the port only now, after the user service answered.
  std::string port_text = env_text(kPortVariable, kDefaultPort);
  std::string address_text = "0.0.0.0:" + port_text;
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) co_return Failed{fmt::format("AddrParseError({:?})", address_text)};
  tcp::endpoint endpoint(asio::ip::address_v4::any(), *port);

  // Open the listening socket on every address.
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(kListenBacklog, ec);
  if (ec) co_return Failed{os_error_debug(ec)};

  // The server exists (and handles the stop signals) before anyone can learn that it listens.
  http::Server server(executor, runtime, v1::app_factory(channel), {}, &reply_budget);

  // Say where the server listens.
  kLog.info("Listening on {}:{} for http", endpoint.address().to_string(), endpoint.port());

  // Serve on the worker threads until a stop signal arrives, then close the channel.
  if (std::error_code adopt = server.adopt(listener)) co_return Failed{os_error_debug(adopt)};
  std::error_code served = co_await server.serve();
  // The workers have stopped but their io_contexts live until main() returns: the channel hands
  // the ends of the calls still in flight to them before anything is destroyed.
  channel.close();
  if (served) co_return Failed{os_error_debug(served)};
  co_return Served{};
}

}  // namespace
}  // namespace vantor::server

int main(int argc, char** argv) {
  using namespace vantor::server;
  tune_allocator();
  // Every connection takes a descriptor; the soft limit a shell hands down is often far lower
  // than the connection cap.
  http::raise_descriptor_limit();

  // The worker threads come first: a process that cannot start them stops before anything else.
  std::optional<http::Runtime> runtime;
  auto runtime_failed = [](int code, const std::string& message) {
    fmt::print(stderr, "{}: Os {{ code: {}, message: {:?} }}\n", kRuntimeFailed, code, message);
    return 101;
  };
  try {
    runtime.emplace(http::available_cpus());
  } catch (const std::system_error& e) {
    return runtime_failed(e.code().value(), e.code().message());
  } catch (const boost::system::system_error& e) {  // an io_context short of descriptors
    return runtime_failed(e.code().value(), e.code().message());
  }

  boost::asio::io_context main_context(1);
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(main_context, start_up(argc, argv, *runtime),
                        [&](std::exception_ptr failure, Outcome result) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              result = Failed{fmt::format("{:?}", e.what())};
                            } catch (...) {
                              result = Failed{"unknown exception"};
                            }
                          }
                          outcome = std::move(result);
                        });
  main_context.run();
  runtime->stop();

  if (auto* exit = std::get_if<OptionsExit>(&*outcome)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    fmt::print(stderr, "Error: {}\n", failed->debug);
    return 1;
  }
  return 0;
}
