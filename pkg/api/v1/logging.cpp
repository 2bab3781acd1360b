#include "pkg/api/v1/logging.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

namespace zeltra::apiv1 {
namespace {

void DropGRPCLog(gpr_log_func_args*) {}
void DropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void SilenceLibraryLogging() {
  // Every library message goes through these hooks; the environment is left
  // alone because plug-ins inherit it.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(DropGRPCLog);
  google::protobuf::SetLogHandler(DropProtobufLog);
}

}  // namespace zeltra::apiv1
