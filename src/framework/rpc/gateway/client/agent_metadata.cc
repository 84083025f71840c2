#include "framework/rpc/gateway/client/agent_metadata.h"

namespace tarnwell::client {

Metadata AgentMetadata(const settings::AgentConfig& config) {
  return Metadata{
      {"protocol_version", std::string(ProtocolVersion)},
      {"type", config.Type},
      {"id", config.Id},
      {"token", config.Token},
      {"controller-id", config.ControllerId},
      {"controller-secret", config.ControllerSecret},
  };
}

void AttachMetadata(grpc::ClientContext* ctx, const Metadata& md) {
  for (const auto& [key, value] : md) ctx->AddMetadata(key, value);
}

}  // namespace tarnwell::client
