// The quick-start user service: a FakeUserService that keeps every resource in memory, so that the
// REST server can be tried without the real user service.
#pragma once

#include "fake_user_service.h"

namespace vantor::fakes {

// Scripts `service` to answer Noop, GetServerInfo, FindAccount "me", the Find, FindMany, Create,
// Update, Delete and Validate calls of every resource (one in-memory store, generic over the
// resource messages through their descriptors), and the metrics streams, which tick at the
// request's cadence (seconds; 1 when unset). Any other call ends with UNIMPLEMENTED.
void serve_quickstart(FakeUserService& service);

}  // namespace vantor::fakes
