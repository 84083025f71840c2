#pragma once
// TlsDiagnosis: why the gateway's certificate was not accepted.
//
// gRPC reports a refused server certificate only as "certificate verify failed". After such a
// failure the dial opens one connection of its own to the gateway, takes the certificate chain
// the gateway presents (without trusting it) and checks it as gRPC would, against the same CA
// certificates and for the same name, to name the reason: "certificate expired", "certificate not
// yet valid", "unknown authority", "name mismatch", or the TLS library's text for another one.
// Bounded by the given time-out; returns "" when it cannot tell (no connection, no certificate,
// or the chain passes this check). Thread-safe.

#include <chrono>
#include <string>

namespace tarnwell::client {

// target: host:port; ca_pem: the trusted certificates ("": the system's); name: the name the
// certificate must carry.
std::string DiagnoseServerCertificate(const std::string& target, const std::string& ca_pem,
                                      const std::string& name, std::chrono::milliseconds timeout);

}  // namespace tarnwell::client
