#pragma once
// CommandStream: the gateway's side of one ReceiveCommand call.
//
// The gRPC reactor of the call reads the agent's Acks and writes the commands queued by
// the scenario player; CommandStream is the state both share. It outlives the reactor
// (the player holds it through a shared_ptr) and refuses new commands once the call has
// ended.
//
// Threads: the reactor's callbacks run on gRPC's threads and never block; every other
// method is for the player's own thread and may block. Acks are matched to commands in
// order (the agent answers every command with exactly one Ack, in command order).
// Every Ack and command is written to the output sink as one line, in the order in
// which they happened; the sink is called under the stream's lock and must not call
// back into the stream.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common.pb.h"
#include "framework/kit/mutex.h"
#include "gateway/gateway.pb.h"
#include "tools/gateway_sim/observation_log.h"
#include "tools/gateway_sim/report_format.h"

namespace tarnwell::gatewaysim {

using LineSink = std::function<void(const Json&)>;

class CommandStream {
 public:
  enum class AckWait { kAcked, kTimedOut, kEnded };
  struct Stats {
    uint64_t commands = 0;  // commands sent
    uint64_t acks = 0;      // Acks received for them
    uint64_t failures = 0;  // Acks other than expected, missing Acks, waits that timed out
  };

  // Starts serving the call: returns the reactor to hand to gRPC and, in *stream, the
  // shared state for the player.
  static grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* Open(
      uint64_t id, LineSink sink, ObservationLog* log, std::shared_ptr<CommandStream>* stream);

  ~CommandStream();

  uint64_t Id() const { return id_; }

  // Waits for the agent's opening Ack; false when the call ended first.
  bool WaitOpened();
  // Queues a command for writing; its sequence number (1, 2, ...), or nullopt when the
  // call has ended.
  std::optional<uint64_t> Send(gateway::AgentCommand command,
                               std::optional<api::ResponseStatus> expect);
  // Waits for the Ack of command `seq`.
  AckWait WaitAck(uint64_t seq, std::chrono::milliseconds timeout);
  // Sleeps; false when the call ended meanwhile (returning early).
  bool Sleep(std::chrono::milliseconds d);
  // Ends the call with this status once the queued commands are written.
  void Finish(grpc::Status status);
  // Blocks until the call has ended.
  void WaitEnded();
  bool Ended() const { return ended_.load(); }
  // Ends every wait of the player at once (the simulator is stopping).
  void Abandon();

  void AddFailure();
  Stats GetStats() const;
  void Emit(const Json& line) const { sink_(line); }

 private:
  class Reactor;
  struct Pending {
    uint64_t seq;
    gateway::AgentCommand command;
    std::optional<api::ResponseStatus> expect;
  };

  CommandStream(uint64_t id, LineSink sink, ObservationLog* log)
      : id_(id), sink_(std::move(sink)), log_(log) {}

  // Reactor side.
  void OnAck(const api::Ack& ack);
  void OnReadEnded();
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();

  // Starts the next write or the Finish when the stream is free. It releases the lock
  // around the call into gRPC and holds it again when it returns.
  void Pump(MutexLock& lock) TARNWELL_REQUIRES(mu_);
  void RequestFinishLocked(grpc::Status status) TARNWELL_REQUIRES(mu_);
  void MarkEnded() TARNWELL_REQUIRES(mu_);

  // Constant after construction.
  const uint64_t id_;
  const LineSink sink_;
  ObservationLog* const log_;

  // Read by the observation log's stop test without the lock; written under mu_.
  std::atomic<bool> ended_{false};

  mutable Mutex mu_;
  std::condition_variable cv_;
  Reactor* reactor_ TARNWELL_GUARDED_BY(mu_) = nullptr;  // null once OnDone ran
  bool opened_ TARNWELL_GUARDED_BY(mu_) = false;         // the opening Ack arrived
  bool abandoned_ TARNWELL_GUARDED_BY(mu_) = false;
  bool done_ TARNWELL_GUARDED_BY(mu_) = false;
  std::deque<gateway::AgentCommand> queue_ TARNWELL_GUARDED_BY(mu_);  // not yet written
  // The write in flight; stable while writing_, when gRPC reads it without the lock.
  gateway::AgentCommand writing_msg_ TARNWELL_GUARDED_BY(mu_);
  bool writing_ TARNWELL_GUARDED_BY(mu_) = false;
  bool finish_requested_ TARNWELL_GUARDED_BY(mu_) = false;
  bool finish_called_ TARNWELL_GUARDED_BY(mu_) = false;
  grpc::Status finish_status_ TARNWELL_GUARDED_BY(mu_);
  std::deque<Pending> awaiting_ack_ TARNWELL_GUARDED_BY(mu_);  // sent, Ack not yet received
  uint64_t next_seq_ TARNWELL_GUARDED_BY(mu_) = 1;
  uint64_t acked_seq_ TARNWELL_GUARDED_BY(mu_) = 0;
  Stats stats_ TARNWELL_GUARDED_BY(mu_);
};

}  // namespace tarnwell::gatewaysim
