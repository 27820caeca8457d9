// The in-memory user service behind the quick start (and handy as a realistic peer in tests).
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

namespace vantor::fakes {

// The largest message the service's server should take: an upload may bring a whole file in one
// message, and the service keeps up to 64 MiB of files.
inline constexpr int kQuickstartMaxMessageBytes = 65 << 20;

std::unique_ptr<::grpc::CallbackGenericService> make_quickstart_service();

}  // namespace vantor::fakes
