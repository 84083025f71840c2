// A gateway in a process of its own, for tests that must have no gRPC server in the test
// process: it accepts the command stream, answers every SendValueUpdate with Ack{SUCCESS},
// prints its port on standard output and serves until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "gateway/gateway.grpc.pb.h"

namespace {

class ackingGateway final : public gateway::Gateway::CallbackService {
  class commandStream final : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
   public:
    commandStream() { StartRead(&ack_); }
    void OnReadDone(bool ok) override {
      if (ok) StartRead(&ack_);
      else Finish(grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    api::Ack ack_;
  };

 public:
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(grpc::CallbackServerContext*) override {
    return new commandStream();
  }
  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx, const gateway::Update*,
                                            api::Ack* ack) override {
    ack->set_status(api::SUCCESS);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

}  // namespace

int main() {
  ackingGateway service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  server->Shutdown();
  return 0;
}
