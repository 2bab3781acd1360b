// Text form of enumeration values: the value name as written in the schema,
// or the decimal number for a value the schema does not list.
#pragma once

#include <string>
#include <type_traits>

namespace google::protobuf {
class EnumDescriptor;
// Specialised by the generated code for every enumeration.
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

namespace zeltra::apiv1 {

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number);

// EnumName(zeltrane::core::v1::AGENT_STATUS_CONNECTED) is
// "AGENT_STATUS_CONNECTED"; EnumName(static_cast<AgentStatus>(7)) is "7".
template <class E>
  requires std::is_enum_v<E>
std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace zeltra::apiv1
