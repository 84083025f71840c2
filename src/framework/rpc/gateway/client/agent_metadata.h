#pragma once
// The agent's identity metadata, sent with the command stream and with every call to the
// gateway, and the operation that attaches it to a call.
//
// Keys in this order: "protocol_version" ("v2.1.0"), "type", "id", "token", "controller-id",
// "controller-secret" (the last two empty when not set). The pairs are added to a call in this
// order; the transport may group them by key on the wire.
// Immutable once built; safe to share between threads.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "framework/agent/settings/agent_config.h"

namespace tarnwell::client {

inline constexpr std::string_view kProtocolVersion = "v2.1.0";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The identity metadata of an agent.
Metadata AgentMetadata(const settings::AgentConfig& config);

// Adds every pair of md, in order, as outgoing request metadata of the call.
void AttachMetadata(grpc::ClientContext* ctx, const Metadata& md);

}  // namespace tarnwell::client
