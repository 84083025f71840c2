#pragma once
// AckingGateway: the smallest gateway.Gateway that keeps an agent going, for benchmarks and for
// tests that need a gateway in a process of their own (so that no gRPC server shares the test
// process's gRPC threads).
//
// A real gRPC server on 127.0.0.1 at a free port: ReceiveCommand streams stay open, reading the
// agent's Acks, until the agent ends them; every SendValueUpdate is answered with
// Ack{SUCCESS}. Clients may ping as often as they like, also without calls. Nothing is
// recorded (see TestGateway for a gateway that records and scripts). Thread-safe; the
// destructor shuts the server down and waits for its calls to end.

#include <memory>

namespace tarnwell {

class AckingGateway {
 public:
  // Starts serving; null when no port could be bound.
  static std::unique_ptr<AckingGateway> Start();
  ~AckingGateway();
  AckingGateway(const AckingGateway&) = delete;
  AckingGateway& operator=(const AckingGateway&) = delete;

  int Port() const { return port_; }

 private:
  struct Impl;
  AckingGateway(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace tarnwell
