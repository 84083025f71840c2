#pragma once
// dial: opens the gRPC connection to the gateway.
//
// Plaintext (no transport security), keep-alive pings after 180 s without activity, a ping
// unanswered for 30 s ends the connection, pings also while no call is open and never capped.
// Blocks until the connection is ready, ctx ends, the time-out passes ("context deadline
// exceeded") or the transport reports a failure to connect, which ends the attempt at once
// instead of waiting out the time-out. Every dial gets a connection of its own (no sharing of
// sub-connections between dials, so a fresh dial never inherits an old back-off).
// Thread-safe.

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "framework/kit/context.h"
#include "base/error.h"

namespace tarnwell::client {

inline constexpr std::chrono::milliseconds KeepAliveTime{180000};
inline constexpr std::chrono::milliseconds KeepAliveTimeout{30000};
inline constexpr std::chrono::seconds DialTimeout{30};

// The channel arguments of every gateway connection.
grpc::ChannelArguments GatewayChannelArguments();

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const std::string& target,
                                            std::chrono::nanoseconds timeout = DialTimeout);

}  // namespace tarnwell::client
