#pragma once
// TlsDiagnosis: why a TLS handshake with the gateway failed.
//
// gRPC reports a refused server certificate only as "certificate verify failed", and a gateway
// that refuses the agent's certificate only as a closed connection. After such a failure the dial
// opens one connection of its own to the gateway, with the same CA certificates, the same
// certificate of the agent and the same name, takes the certificate chain the gateway presents
// (without trusting it) and checks it as gRPC would, then reads the gateway's verdict on the
// agent's certificate. The reason: "certificate expired", "certificate not yet valid", "unknown
// authority", "name mismatch" (the gateway's certificate), "the gateway requires a client
// certificate", "client certificate refused by the gateway (...)" (from the gateway's alert),
// "closed by the gateway after the handshake: it may require a client certificate / may have
// refused the agent's certificate" (a gateway that closes without an alert, as gRPC servers do), or
// the TLS library's text for another one. Bounded by the given time-out; returns "" when it cannot
// tell (no connection, or nothing found wrong). Thread-safe.

#include <chrono>
#include <string>

namespace tarnwell::client {

// target: host:port; ca_pem: the trusted certificates ("": the system's); cert_pem, key_pem: the
// agent's certificate and key ("": none); name: the name the certificate must carry ("": the
// target's host).
std::string DiagnoseHandshake(const std::string& target, const std::string& ca_pem,
                              const std::string& cert_pem, const std::string& key_pem,
                              const std::string& name, std::chrono::milliseconds timeout);

}  // namespace tarnwell::client
