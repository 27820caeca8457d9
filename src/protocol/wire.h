// Runtime of the generated protobuf wire codec.
#pragma once

namespace vantor::protocol::wire {}  // namespace vantor::protocol::wire
