// Call errors of the control-plane protocol. Every failed call becomes an
// Error whose text is "rpc error: code = <Name> desc = <message>" and which
// carries the status, so callers can test the code (for example NotFound)
// through any wrapping they add.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace grpc {
class Status;
}

namespace zeltra::apiv1 {

// gRPC status codes with their wire numbers.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "NotFound", "Unavailable", ...; "Code(17)" for a number outside the list.
std::string CodeName(Code code);

// What a call error carries.
struct RPCStatus {
  Code code = Code::kOK;
  std::string message;
};

// The call error for a status; no error for kOK.
Error StatusError(Code code, std::string_view message);
Error StatusError(const grpc::Status& status);

// The status carried by `err` or by any error it wraps; nullptr when none.
const RPCStatus* StatusOf(const Error& err);

// kOK for no error, the carried code, or kUnknown for an error without one.
Code CodeOf(const Error& err);

}  // namespace zeltra::apiv1
