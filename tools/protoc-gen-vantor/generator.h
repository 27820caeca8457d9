// The two halves of the plugin's output for one .proto file.
#pragma once

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include <string>

namespace vantor::gen {

// Writes <base>.wire.h and <base>.wire.cc: encode, encoded length and decode of every message.
bool generate_wire(const google::protobuf::FileDescriptor& file,
                   google::protobuf::compiler::GeneratorContext& context, std::string& error);

// Writes <base>.json.h and <base>.json.cc: the compact JSON writers.
bool generate_json(const google::protobuf::FileDescriptor& file,
                   google::protobuf::compiler::GeneratorContext& context, std::string& error);

// Writes <base>.calls.h: the calls of every service as X-macro lists, for the client.
bool generate_calls(const google::protobuf::FileDescriptor& file,
                    google::protobuf::compiler::GeneratorContext& context, std::string& error);

// "vantor/user/v1/user.proto" -> "vantor/user/v1/user"
std::string file_base(const google::protobuf::FileDescriptor& file);

}  // namespace vantor::gen
