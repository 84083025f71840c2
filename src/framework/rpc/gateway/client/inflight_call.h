#pragma once
// InflightCall: one gateway call that its connection may have to cancel.
//
// Every call made on a connection (the unary reports, synchronous command requests) registers
// with its consumer while it runs (Consumer::BeginCall), so that the end of the connection's
// run context can TryCancel() it. The object owns the call's ClientContext and is reference
// counted: the call itself holds one reference, and the consumer takes another for the moment
// it spends cancelling, so the context outlives both. The last release deletes the object and
// then tells the consumer, whose Close() waits for every registered call to be gone: so the
// last reference to a connection is always dropped by the supervisor, never on a gRPC
// callback thread (gRPC must not tear a channel down from its own callback threads).

#include <atomic>
#include <cstddef>
#include <memory>

#include <grpcpp/client_context.h>

namespace tarnwell::client {

class Consumer;

class InflightCall {
 public:
  InflightCall() = default;
  InflightCall(const InflightCall&) = delete;
  InflightCall& operator=(const InflightCall&) = delete;
  virtual ~InflightCall() = default;

  void Acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the call and then reports it gone.
  void Release();

  grpc::ClientContext ctx;

 private:
  friend class Consumer;
  std::atomic<int> refs_{1};
  std::shared_ptr<Consumer> owner_;  // set by BeginCall; keeps the consumer while the call lives
  std::size_t bytes_ = 0;            // set by BeginCall: the request bytes counted for it
  // The consumer's list of live calls; under the consumer's calls_mtx_.
  InflightCall* prev_ = nullptr;
  InflightCall* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace tarnwell::client
