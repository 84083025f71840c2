#include "framework/rpc/gateway/client/agent_metadata.h"

namespace tarnwell::client {

Metadata AgentMetadata(const settings::AgentConfig& config) {
  return Metadata{
      {"protocol_version", std::string(kProtocolVersion)},
      {"type", config.type},
      {"id", config.id},
      {"token", config.token},
      {"controller-id", config.controller_id},
      {"controller-secret", config.controller_secret},
  };
}

// Must run before the call starts; AddMetadata appends, so a second run on one context would send
// duplicates.
void AttachMetadata(grpc::ClientContext* ctx, const Metadata& md) {
  for (const auto& [key, value] : md) ctx->AddMetadata(key, value);
}

}  // namespace tarnwell::client
