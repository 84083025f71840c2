#pragma once
// GatewaySimulator: a gRPC server of the gateway service for trying out and testing the
// agent without the platform.
//
// It plays its scenario on every command stream an agent opens (a reconnecting agent
// gets the whole scenario again, as it has dropped its devices), answers every report
// with an Ack SUCCESS, and writes everything it sends and receives to the line sink
// (see report_format.h). Keep-alive pings are accepted as often as every 10 s, with or
// without calls, so an agent pinging every 180 s is never sent away.
//
// Thread-safe. The sink is called from gRPC threads and player threads, one line at a
// time per call, and must not block for long. Stop (or the destructor) ends every
// stream and waits for the players.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "tools/gateway_sim/command_stream.h"
#include "tools/gateway_sim/scenario.h"
#include "tools/gateway_sim/scenario_player.h"

namespace tarnwell::gatewaysim {

class GatewaySimulator {
 public:
  struct Options {
    std::string address = "127.0.0.1:9090";  // port 0 picks a free port
    Scenario scenario;
    LineSink sink;
    std::chrono::milliseconds ack_timeout{std::chrono::seconds(60)};
  };

  // Starts serving; fails when the address cannot be bound.
  static Result<std::unique_ptr<GatewaySimulator>> Start(Options options);

  ~GatewaySimulator();
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  // The port actually bound.
  int Port() const;

  // Waits until a stream has played the scenario's steps to the end; the summary of
  // the first such run, or nullopt after the timeout or once Stop was called.
  std::optional<RunSummary> WaitForScenarioDone(std::chrono::milliseconds timeout);

  // Ends every stream (the agents see their calls cancelled) and stops serving.
  void Stop();

 private:
  class Impl;
  explicit GatewaySimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::gatewaysim
