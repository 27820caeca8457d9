// The per-message part of the wire codec generator: the measuring, writing and merging functions
// of one message, written into the anonymous namespace of <base>.wire.cc.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include <string>

namespace vantor::gen::wire {

// The C++ class of a message or enum, fully qualified ("::google::protobuf::Struct").
std::string cpp_class(const google::protobuf::Descriptor& message);
std::string cpp_class(const google::protobuf::EnumDescriptor& type);

// The C++ namespace of a file's package, without leading colons ("vantor::user::v1").
std::string cpp_namespace(const google::protobuf::FileDescriptor& file);

// Empty when the codec handles every field of `message`; else what it cannot handle.
std::string unsupported(const google::protobuf::Descriptor& message);

// The names of the internal functions of a message: measure_<suffix>, write_<suffix> and
// merge_<suffix>, unique within the generated file.
std::string function_suffix(const google::protobuf::Descriptor& message);

// Declarations of the three internal functions of `message`.
void emit_declarations(google::protobuf::io::Printer& p,
                       const google::protobuf::Descriptor& message);

// Definitions of the three internal functions of `message`.
void emit_definitions(google::protobuf::io::Printer& p,
                      const google::protobuf::Descriptor& message);

}  // namespace vantor::gen::wire
