#pragma once
// dial: opens the gRPC connection to the gateway.
//
// Plaintext, or TLS that always verifies the gateway's certificate (against the CA file, or the
// system's trust store without one) and the name in it (the host of the target, or the server
// name given instead); with a certificate and key of its own the agent proves itself too.
// Keep-alive pings after 180 s without activity, a ping unanswered for 30 s ends the connection,
// pings also while no call is open and never capped; messages from the gateway up to
// MaxReceiveMessageSize.
// Blocks until the connection is ready, ctx ends (its error), the time-out passes (the cause
// "timed out (context deadline exceeded)") or the transport reports a failure to connect, which
// ends the attempt at once instead of waiting out the time-out. A failure says what went wrong as
// far as the transport tells it: "failed to connect to <target>: <cause>", the cause being
// "connection refused", "name not resolved", "TLS handshake failed" (with the reason where it is
// known) or the transport's own text. Every dial gets a connection of its own (no sharing of
// sub-connections between dials, so a fresh dial never inherits an old back-off) and reads the TLS
// files anew (renewed certificates are used at the next connection). Thread-safe.

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "framework/agent/settings/tls_files.h"
#include "framework/kit/context.h"
#include "base/error.h"

namespace tarnwell::client {

inline constexpr std::chrono::milliseconds kKeepAliveTime{180000};
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{30000};
inline constexpr std::chrono::seconds kDialTimeout{30};
// The largest message taken from the gateway: a Config of a thing may be several MiB.
inline constexpr int kMaxReceiveMessageSize = 64 << 20;

// Where and how to connect.
struct DialSettings {
  std::string target;  // host:port
  bool tls = false;
  settings::TlsFiles files{};  // used with tls only
  std::string server_name{};   // name to verify instead of the target's host; empty: the host
};

// The channel arguments of every gateway connection.
grpc::ChannelArguments GatewayChannelArguments();

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const DialSettings& settings,
                                            std::chrono::nanoseconds timeout = kDialTimeout);
// A plaintext dial.
Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const std::string& target,
                                            std::chrono::nanoseconds timeout = kDialTimeout);

// True when the host of a host:port target is a loopback address or "localhost".
bool IsLoopbackTarget(const std::string& target);

}  // namespace tarnwell::client
