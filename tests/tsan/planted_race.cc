// Proves that ThreadSanitizer sees the completion callbacks of our gRPC calls.
//
// One unary call to a real gateway on loopback. Its completion callback and the main thread
// both write `planted` with nothing ordering the two writes: a data race, which this program
// exists to have reported. It is run with the project's ThreadSanitizer flags and suppressions;
// a suppression that covers our callbacks (any pattern matching a gRPC frame below them)
// hides it, and the check around this program then fails.
//
// With "ordered" as its argument the program makes the same call without the race: the main
// thread writes `ordered` before starting the call and the callback reads it, the ordering gRPC
// gives and base/tsan_annotations.h tells ThreadSanitizer about. That run must stay
// silent, or the annotations do not do their job.

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/tsan_annotations.h"
#include "gateway/gateway.grpc.pb.h"
#include "support/acking_gateway.h"

namespace {

int planted = 0;  // the racing variable
int ordered = 0;  // written before the call starts, read by its callback

// Out of line so that each side of the race has a frame of its own in the report.
[[gnu::noinline]] void PlantedWriteInCallback() { planted = 1; }
[[gnu::noinline]] void PlantedWriteInMain() { planted = 2; }

}  // namespace

// What one call needs, reached by the callback through a single pointer, as our own calls are.
struct Call {
  bool race = true;
  grpc::ClientContext ctx;
  gateway::Update req;
  api::Ack resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  int seen = -1;
};

int main(int argc, char** argv) {
  auto gw = tarnwell::AckingGateway::Start();
  if (!gw) {
    std::fprintf(stderr, "no gateway\n");
    return 2;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(gw->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = gateway::Gateway::NewStub(channel);

  auto call = std::make_unique<Call>();
  call->race = !(argc > 1 && std::strcmp(argv[1], "ordered") == 0);
  ordered = 7;
  tarnwell::tsan::Release(call.get());
  stub->async()->SendValueUpdate(&call->ctx, &call->req, &call->resp,
                                 [c = call.get()](grpc::Status st) {
                                   tarnwell::tsan::Acquire(c);
                                   if (c->race) {
                                     PlantedWriteInCallback();
                                   } else {
                                     c->seen = ordered;
                                   }
                                   std::lock_guard<std::mutex> lk(c->mu);
                                   c->status = std::move(st);
                                   c->done = true;
                                   c->cv.notify_all();
                                 });
  if (call->race) PlantedWriteInMain();
  {
    std::unique_lock<std::mutex> lk(call->mu);
    call->cv.wait(lk, [&] { return call->done; });
  }
  if (!call->status.ok()) {
    std::fprintf(stderr, "call failed: %s\n", call->status.error_message().c_str());
    return 2;
  }
  if (!call->race && call->seen != 7) {
    std::fprintf(stderr, "callback saw %d\n", call->seen);
    return 2;
  }
  std::printf("call completed, planted=%d\n", planted);
  return 0;
}
