/*
 * Looks names up in the descriptor at run time; std::to_string covers numbers it lacks, negative
 * ones included.
 */
#include "pkg/api/v1/enums.h"

#include <google/protobuf/descriptor.h>

namespace zeltra::apiv1 {

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number) {
  const google::protobuf::EnumValueDescriptor* v = type.FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace zeltra::apiv1
