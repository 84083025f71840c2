#pragma once
// InflightCall: one gateway call that its connection may have to cancel.
//
// Every call made on a connection registers with the connection's CallRegistry while it runs,
// so that the end of the run can TryCancel() it. The object owns the call's ClientContext and is
// reference counted: the call holds one reference, the registry takes another while it cancels.
// The last release deletes the object and then tells the registry, whose Close() waits for every
// registered call to be gone: so the last reference to a connection is dropped by the
// supervisor, never on a gRPC callback thread.
//
// A submitted report may wait for its turn: the registry then starts it (Start) or gives it up
// (Abandon) when the run ends first, on whatever thread gets there; neither blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <grpcpp/client_context.h>

#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

class CallRegistry;
using Stub = gateway::Gateway::Stub;

// The kind of a call, for the bounds on calls in flight.
enum class CallClass {
  kRelay,     // a relayed value: the first to be refused when the gateway is slow
  kExchange,  // part of a request/response exchange or a state change: may use the reserve
};

class InflightCall {
 public:
  InflightCall() = default;
  InflightCall(const InflightCall&) = delete;
  InflightCall& operator=(const InflightCall&) = delete;
  virtual ~InflightCall() = default;

  void Acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the call and then reports it gone.
  void Release();

  // Starts the call on stub (the connection's; valid while the call lives). Submitted calls only.
  virtual void Start(Stub* /*stub*/) {}
  // The connection's run ended before the call started: completes it as refused for that
  // reason and drops the call's own reference. Submitted calls only.
  virtual void Abandon() { Release(); }

  grpc::ClientContext ctx;

 private:
  friend class CallRegistry;
  std::atomic<int> refs_{1};
  std::shared_ptr<CallRegistry> owner_;  // set on registration; kept while the call lives
  std::size_t bytes_ = 0;                // set on registration: the request bytes counted for it
  // The registry's list of started calls, or (next_ only) its queue of calls waiting for their
  // turn; under the registry's lock.
  InflightCall* prev_ = nullptr;
  InflightCall* next_ = nullptr;
  bool linked_ = false;
  bool submitted_ = false;  // takes turns with the other submitted calls of its class
  CallClass class_ = CallClass::kExchange;
  // Submitted calls: when the started call passes its deadline; whether the registry cancelled
  // it for that.
  std::chrono::steady_clock::time_point due_;
  bool overdue_ = false;
  uint64_t seq_ = 0;  // submitted relayed values: the order they were submitted in
};

}  // namespace tarnwell::client
