/*
 * Turns gRPC statuses into Errors that carry the code both as a name in the text and as a number,
 * and supplies two fixed statuses for a cancelled run and a stream that simply ended. Both are
 * non-OK, so StatusError makes a real error of them.
 */
#include "framework/rpc/gateway/client/status_error.h"

namespace tarnwell::client {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // gRPC defines codes 0 to 16, so a status with the number 17 reads "Code(17)" instead of
      // losing its value.
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

// NOT_FOUND with the message "x" becomes "rpc error: code = NotFound desc = x" with code 5.
Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error(
      "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message(),
      static_cast<int>(status.error_code()));
}

grpc::Status CanceledStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

// UNKNOWN rather than OK, because StatusError would turn OK into an empty Error and the end of the
// stream would go unnoticed.
grpc::Status EndOfStreamStatus() { return grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"); }

}  // namespace tarnwell::client
