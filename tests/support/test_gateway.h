#pragma once
// TestGateway: an in-process gateway.Gateway server for tests that drive the agent.
//
// A real gRPC server on 127.0.0.1 (a free port by default) that speaks the service
// generated from gateway/gateway.proto:
//   - ReceiveCommand: each opened stream is numbered (1, 2, ... in opening order) and
//     becomes the current stream; Push writes commands on it in order, every Ack the
//     client sends is recorded, EndStream finishes it with a chosen status.
//     RefuseStreams makes new streams end at once with a chosen status.
//   - SendValueUpdate, SendActionResponse, SendEventTrigger, SendAsyncCommandRequest:
//     every call is recorded (method, decoded request, client metadata) and answered
//     per method: by default with Ack{SUCCESS, ""}; SetAnswer changes the standing
//     answer, QueueAnswer adds a one-shot answer used before it; an answer is an Ack,
//     a failing gRPC status, or Held (unanswered until ReleaseHeldCalls or until the
//     client cancels).
//   - SendSyncCommandRequest: recorded like a unary call, then answered with the
//     commands set by SetSyncCommands, followed by the chosen final status.
// The server allows the client's keep-alive pings at any rate, with or without calls.
//
// Metadata: gRPC C++ hands the server a client's metadata ordered by key (and a
// client sends it ordered so as well); values of one key keep their order.
//
// Thread safety: every member function may be called from any thread while gRPC
// threads serve calls. Waits block the calling thread until the condition holds or
// the timeout passes; they never sleep-poll. The destructor stops the server (as
// Stop does) and waits for every call to end.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tarnwell {

// The six methods of gateway.Gateway, in declaration order.
enum class GatewayMethod {
  kReceiveCommand,
  kSendValueUpdate,
  kSendActionResponse,
  kSendEventTrigger,
  kSendSyncCommandRequest,
  kSendAsyncCommandRequest,
};

// "ReceiveCommand", "SendValueUpdate", ...
const char* GatewayMethodName(GatewayMethod m);

// A call's client metadata, as (key, value) pairs.
using CallMetadata = std::vector<std::pair<std::string, std::string>>;

// The value of the first entry with this key; nullopt when there is none.
std::optional<std::string> MetadataValue(const CallMetadata& md, std::string_view key);

// One request received by a unary method or by SendSyncCommandRequest.
struct RecordedCall {
  GatewayMethod method;
  std::shared_ptr<const google::protobuf::Message> request;  // gateway::Update, ::Trigger, ...
  CallMetadata metadata;

  // The request as its concrete type; throws std::logic_error on a wrong type.
  template <class M>
  const M& Request() const {
    const auto* m = dynamic_cast<const M*>(request.get());
    if (m == nullptr) throw std::logic_error("RecordedCall::Request: wrong message type");
    return *m;
  }
};

// How a unary call is answered.
struct GatewayAnswer {
  api::Ack ack;                            // sent when status is OK and hold is false
  grpc::Status status = grpc::Status::OK;  // a failing status is sent instead of an Ack
  bool hold = false;                       // leave the call unanswered for now

  static GatewayAnswer Ack(api::ResponseStatus status, std::string msg = "");
  static GatewayAnswer Fail(grpc::StatusCode code, std::string message = "");
  static GatewayAnswer Held();
};

// How a gateway started with StartTls serves: PEM texts, not paths.
struct GatewayTls {
  std::string cert_chain;  // the gateway's certificate (chain)
  std::string private_key;
  std::string client_ca;  // CA that a client's certificate must chain to; empty: none asked for
  bool require_client_cert = false;  // with client_ca: a client without a valid one is refused
};

class TestGateway {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout = std::chrono::seconds(10);

  // Starts serving on 127.0.0.1:port (0: a free port). Null when the port cannot be bound.
  static std::unique_ptr<TestGateway> Start(int port = 0);
  // The same over TLS only.
  static std::unique_ptr<TestGateway> StartTls(const GatewayTls& tls, int port = 0);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // "127.0.0.1:<port>", the target for the agent's Gateway setting.
  const std::string& Address() const;
  int Port() const;

  // Stops the server at once: open streams and held calls are cancelled, new calls
  // fail. Recorded calls and acks stay readable. Idempotent.
  void Stop();

  // --- ReceiveCommand ---
  int StreamsOpened() const;
  bool WaitForStreams(int n, Timeout timeout = kDefaultTimeout);  // until >= n streams were opened
  int StreamsEnded() const;  // streams that are over (any reason)
  bool WaitForStreamsEnded(int n, Timeout timeout = kDefaultTimeout);
  // Until the gateway has sent its final status on >= n accepted streams (EndStream, a failed
  // write, a cancellation; refused streams do not count). A stream whose client has not read
  // everything yet is not over until the client reacts; this tells that the gateway's side is done.
  bool WaitForStatusesSent(int n, Timeout timeout = kDefaultTimeout);
  bool StreamOpen() const;  // the current (latest) stream is open and not finishing
  // Streams whose client closed its side (WritesDone) rather than cancelling or resetting them.
  int ClientClosedStreams() const;
  bool WaitForClientCloses(int n, Timeout timeout = kDefaultTimeout);
  // From now on a stream whose client closes its side is finished with status, as a gateway
  // that sees the agent leave does (by default it stays open until EndStream or a cancel).
  void EndStreamsWhenClientCloses(const grpc::Status& status);

  // Queues cmd for writing on the current stream; false when no stream is open.
  bool Push(const gateway::AgentCommand& cmd);
  // Finishes the current stream with status once the queued commands are written;
  // false when no stream is open.
  bool EndStream(const grpc::Status& status);
  // Finishes the current stream with status at once, as a gateway that gives up on it does:
  // commands not yet written are dropped, one being written may be cut short. False when no
  // stream is open.
  bool AbortStream(const grpc::Status& status);
  // New streams end at once with status (OK: accept streams again, the default).
  void RefuseStreams(const grpc::Status& status);
  // Client metadata of stream n (1-based); empty for an unknown n.
  CallMetadata StreamMetadata(int n) const;

  // Acks received on all streams, in arrival order; or on stream n only.
  std::vector<api::Ack> Acks() const;
  std::vector<api::Ack> AcksOfStream(int n) const;
  bool WaitForAcks(std::size_t n, Timeout timeout = kDefaultTimeout);  // until >= n acks in total

  // --- unary calls and SendSyncCommandRequest ---
  // The standing answer of method (a unary method) for every later call.
  void SetAnswer(GatewayMethod method, GatewayAnswer answer);
  // A one-shot answer for the next call of method; queued answers are used in order
  // before the standing one.
  void QueueAnswer(GatewayMethod method, GatewayAnswer answer);
  // Answers every held call with answer (default Ack{SUCCESS}); returns how many.
  int ReleaseHeldCalls(const GatewayAnswer& answer = GatewayAnswer::Ack(api::SUCCESS));
  int HeldCalls() const;  // held calls still waiting
  // Held calls that ended because the client cancelled them.
  int CancelledCalls() const;
  bool WaitForCancelledCalls(int n, Timeout timeout = kDefaultTimeout);

  // All recorded calls in arrival order, or those of one method.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(GatewayMethod method) const;
  bool WaitForCalls(std::size_t n, Timeout timeout = kDefaultTimeout);
  bool WaitForCalls(GatewayMethod method, std::size_t n, Timeout timeout = kDefaultTimeout);

  // Every later SendSyncCommandRequest is answered with cmds, then ends with end.
  void SetSyncCommands(std::vector<gateway::AgentCommand> cmds,
                       const grpc::Status& end = grpc::Status::OK);

  class Impl;

 private:
  explicit TestGateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell
