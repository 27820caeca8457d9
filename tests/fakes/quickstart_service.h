// The in-memory user service behind the quick start (and handy as a realistic peer in tests).
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

namespace vantor::fakes {

std::unique_ptr<grpc::CallbackGenericService> make_quickstart_service();

}  // namespace vantor::fakes
