#pragma once
// inflightCall: one gateway call that its connection may have to cancel.
//
// Every call made on a connection (the unary reports, synchronous command requests) links
// itself into its consumer's list while it runs, so that the end of the connection's run
// context can TryCancel() it. The object owns the call's ClientContext and is reference
// counted: the call's own completion holds one reference, and the consumer takes another
// for the moment it spends cancelling, so the context outlives both.

#include <atomic>

#include <grpcpp/client_context.h>

namespace tarnwell::client {

class inflightCall {
 public:
  inflightCall() = default;
  inflightCall(const inflightCall&) = delete;
  inflightCall& operator=(const inflightCall&) = delete;
  virtual ~inflightCall() = default;

  void acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  grpc::ClientContext ctx;

 private:
  friend class consumer;
  std::atomic<int> refs_{1};
  // The consumer's list of live calls; guarded by the consumer's callsMtx_.
  inflightCall* prev_ = nullptr;
  inflightCall* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace tarnwell::client
