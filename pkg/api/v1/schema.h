// The protocol's schema as data: the twelve schema files, their services and
// the gRPC method paths. Kept free of generated headers so that it can be
// included anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class FileDescriptor;
class ServiceDescriptor;
class MethodDescriptor;
}  // namespace google::protobuf

namespace zeltra::apiv1 {

inline constexpr std::string_view kPackage = "zeltrane.core.v1";

// The twelve schema files in the order of the API, common first. Calling it
// also pulls every file's generated code into the program, so the generated
// descriptor pool holds the whole package afterwards.
const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles();

// "/zeltrane.core.v1.ControlPlaneService/ListAgents".
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

// The method with exactly this path, or nullptr (paths are case-sensitive).
const google::protobuf::MethodDescriptor* FindMethodByPath(std::string_view path);

// A service of the package by its short ("StateService") or full
// ("zeltrane.core.v1.StateService") name, or nullptr.
const google::protobuf::ServiceDescriptor* FindService(std::string_view name);

}  // namespace zeltra::apiv1
