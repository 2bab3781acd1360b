/*
 * Builds Errors from status codes and reads the codes back. Both StatusError forms end in the one
 * taking a Code, which attaches an RPCStatus payload that StatusOf later finds and CodeOf reduces
 * to its code.
 */
#include "pkg/api/v1/status.h"

#include <grpcpp/support/status.h>

#include <array>

namespace zeltra::apiv1 {

std::string CodeName(Code code) {
  // Indexed by the code's number, so the order must follow the values of Code.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",           "Unknown",        "InvalidArgument",  "DeadlineExceeded",
      "NotFound", "AlreadyExists",      "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",         "Unimplemented",  "Internal",         "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  const int n = static_cast<int>(code);
  // A cast can give Code a number without a name: 16 is the last index, 17 falls through to
  // "Code(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

Error StatusError(Code code, std::string_view message) {
  if (code == Code::kOK) return Error();
  std::string text = "rpc error: code = " + CodeName(code) + " desc = ";
  text.append(message);
  return Error::WithPayload(std::move(text), RPCStatus{code, std::string(message)});
}

Error StatusError(const grpc::Status& status) {
  // The plain cast relies on Code keeping gRPC's own numbering.
  return StatusError(static_cast<Code>(status.error_code()), status.error_message());
}

const RPCStatus* StatusOf(const Error& err) { return err.As<RPCStatus>(); }

Code CodeOf(const Error& err) {
  if (!err) return Code::kOK;
  const RPCStatus* s = StatusOf(err);
  // kUnknown may also be a carried code; only StatusOf tells the two apart.
  return s != nullptr ? s->code : Code::kUnknown;
}

}  // namespace zeltra::apiv1
