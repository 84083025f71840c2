#pragma once
// Errors made from gRPC call statuses.
//
// StatusError(status) is an Error whose Code() is the status code and whose text reads
// "rpc error: code = <Name> desc = <message>" (Name in the canonical spelling: NotFound,
// Unavailable, ...). An OK status gives no error. Pure functions; thread-safe.

#include <string>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace tarnwell::client {

// The canonical name of a status code ("OK", "Canceled", "NotFound", ...; "Code(17)" when unknown).
std::string CodeName(grpc::StatusCode code);

Error StatusError(const grpc::Status& status);

// The status of a call refused because its connection's run has ended.
grpc::Status CanceledStatus();

// The status that stands for a command stream the gateway ended without an error.
grpc::Status EndOfStreamStatus();

}  // namespace tarnwell::client
