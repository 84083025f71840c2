#pragma once
// CommandStream: the ReceiveCommand stream of one connection, read and written one message at a
// time by a thread that waits for each step, as with a synchronous stream.
//
// It runs on gRPC's callback API: a step is started on the call and its completion, which comes
// on a gRPC thread, wakes the waiting thread. A synchronous stream would make the waiting thread
// take part in gRPC's polling (a blocking read polls the connection itself): one more poller
// next to gRPC's own threads, which the reports of the connection's devices then wake and hand
// completions over to. Here the waiting thread only sleeps on a condition variable.
//
// The semantics are those of the synchronous stream: Write and Read return false once the call
// is broken or finished (the stream's context cancelled, the gateway gone or done); Finish
// returns the call's status, and like a synchronous stream's it only comes once what the gateway
// wrote has been read or the call is cancelled. At most one Write and one Read at a time, and
// Finish once, after neither runs; WritesDone counts as a write, and none may follow it. The
// context passed at construction must outlive the stream; cancelling it (TryCancel) ends every
// wait. A stream that was never finished is cancelled and finished by its destructor.

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>

#include "framework/kit/mutex.h"
#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

class CommandStream final : public grpc::ClientBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  // Starts ReceiveCommand on stub with ctx (identity metadata already attached).
  CommandStream(gateway::Gateway::Stub* stub, grpc::ClientContext* ctx);
  ~CommandStream() override;
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  // Sends msg; false when the stream can take no more.
  bool Write(const api::Ack& msg) TARNWELL_EXCLUDES(mtx_);
  // Closes our side of the stream (no more writes); false when the stream is broken.
  bool WritesDone() TARNWELL_EXCLUDES(mtx_);
  // Reads the next command into msg; false at the end of the stream.
  bool Read(gateway::AgentCommand* msg) TARNWELL_EXCLUDES(mtx_);
  // Waits for the end of the call and returns its status.
  grpc::Status Finish() TARNWELL_EXCLUDES(mtx_);

 private:
  // A write step (a message or the end of our side): marks it started before it is, then waits
  // for its completion, which WriteFinished reports.
  void BeginWrite() TARNWELL_EXCLUDES(mtx_);
  bool WaitForWrite() TARNWELL_EXCLUDES(mtx_);
  void WriteFinished(bool ok) TARNWELL_EXCLUDES(mtx_);
  void OnWriteDone(bool ok) override TARNWELL_EXCLUDES(mtx_);
  void OnWritesDoneDone(bool ok) override TARNWELL_EXCLUDES(mtx_);
  void OnReadDone(bool ok) override TARNWELL_EXCLUDES(mtx_);
  void OnDone(const grpc::Status& status) override TARNWELL_EXCLUDES(mtx_);

  grpc::ClientContext* const ctx_;
  bool finish_called_ = false;  // the owning thread only

  Mutex mtx_;
  std::condition_variable changed_;
  // One flag per step in progress: set when it is started, cleared by its completion.
  bool writing_ TARNWELL_GUARDED_BY(mtx_) = false;
  bool write_ok_ TARNWELL_GUARDED_BY(mtx_) = false;
  bool reading_ TARNWELL_GUARDED_BY(mtx_) = false;
  bool read_ok_ TARNWELL_GUARDED_BY(mtx_) = false;
  bool done_ TARNWELL_GUARDED_BY(mtx_) = false;
  grpc::Status status_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace tarnwell::client
