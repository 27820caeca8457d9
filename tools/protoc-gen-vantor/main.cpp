// protoc-gen-vantor: run by protoc as --vantor_out=DIR.
#include "generator.h"

#include <google/protobuf/compiler/plugin.h>

namespace {

// Takes each .proto file that protoc passes in and runs the three emitters over it. The text after
// --vantor_out is ignored.
class VantorGenerator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& /*parameter*/,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override {
    // The && chain stops at the first emitter that returns false. The later files are then not
    // written, and the error text left in *error is what protoc reports.
    return vantor::gen::generate_wire(*file, *context, *error) &&
           vantor::gen::generate_json(*file, *context, *error) &&
           vantor::gen::generate_calls(*file, *context, *error);
  }

  // Declaring proto3 optional support lets protoc pass files that use it.
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace

namespace vantor::gen {

std::string file_base(const google::protobuf::FileDescriptor& file) {
  std::string name = file.name();
  // Cuts from the last ".proto" onward, so "a/b.proto" gives "a/b"; a name without it is returned
  // unchanged.
  if (auto dot = name.rfind(".proto"); dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace vantor::gen

int main(int argc, char* argv[]) {
  VantorGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
