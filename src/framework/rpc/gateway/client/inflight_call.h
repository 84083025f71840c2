#pragma once
// inflightCall: one gateway call that its connection may have to cancel.
//
// Every call made on a connection (the unary reports, synchronous command requests) registers
// with its consumer while it runs (consumer::beginCall), so that the end of the connection's
// run context can TryCancel() it. The object owns the call's ClientContext and is reference
// counted: the call itself holds one reference, and the consumer takes another for the moment
// it spends cancelling, so the context outlives both. The last release deletes the object and
// then tells the consumer, whose close() waits for every registered call to be gone: so the
// last reference to a connection is always dropped by the supervisor, never on a gRPC
// callback thread (gRPC must not tear a channel down from its own callback threads).

#include <atomic>
#include <cstddef>
#include <memory>

#include <grpcpp/client_context.h>

namespace tarnwell::client {

class consumer;

class inflightCall {
 public:
  inflightCall() = default;
  inflightCall(const inflightCall&) = delete;
  inflightCall& operator=(const inflightCall&) = delete;
  virtual ~inflightCall() = default;

  void acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the call and then reports it gone.
  void release();

  grpc::ClientContext ctx;

 private:
  friend class consumer;
  std::atomic<int> refs_{1};
  std::shared_ptr<consumer> owner_;  // set by beginCall; keeps the consumer while the call lives
  std::size_t bytes_ = 0;            // set by beginCall: the request bytes counted for it
  // The consumer's list of live calls; under the consumer's callsMtx_.
  inflightCall* prev_ = nullptr;
  inflightCall* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace tarnwell::client
