#include "support/acking_gateway.h"

#include <utility>

#include <grpcpp/grpcpp.h>

#include "gateway/gateway.grpc.pb.h"
#include "base/tsan_annotations.h"

namespace tarnwell {

// A named namespace, not an anonymous one: AckingGateway::Impl holds the service as a member.
namespace acking_gateway_internal {

class AckingService final : public gateway::Gateway::CallbackService {
  // Reads Acks until the agent ends the stream.
  class CommandStream final : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
   public:
    CommandStream() { StartReadAck(); }
    void OnReadDone(bool ok) override {
      const tsan::CallbackScope scope(this);
      if (ok) {
        StartReadAck();
      } else {
        tsan::Release(this);
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override {
      tsan::Acquire(this);
      delete this;
    }

   private:
    void StartReadAck() {
      tsan::Release(this);
      tsan::Release(&ack_);
      StartRead(&ack_);
    }
    api::Ack ack_;  // owned by the one outstanding read
  };

 public:
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext*) override {
    return new CommandStream();
  }
  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                            const gateway::Update*, api::Ack* ack) override {
    ack->set_status(api::SUCCESS);
    // The context owns this reactor; it must not be deleted.
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace acking_gateway_internal

struct AckingGateway::Impl {
  // Declared before server so that it is destroyed after it: the server holds a plain pointer to
  // the service.
  acking_gateway_internal::AckingService service;
  std::unique_ptr<grpc::Server> server;
};

std::unique_ptr<AckingGateway> AckingGateway::Start() {
  auto impl = std::make_unique<Impl>();
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; port is filled in by BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&impl->service);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  impl->server = builder.BuildAndStart();
  if (impl->server == nullptr || port == 0) return nullptr;
  return std::unique_ptr<AckingGateway>(new AckingGateway(std::move(impl), port));
}

AckingGateway::AckingGateway(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

AckingGateway::~AckingGateway() { impl_->server->Shutdown(); }

}  // namespace tarnwell
