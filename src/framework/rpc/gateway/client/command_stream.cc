#include "framework/rpc/gateway/client/command_stream.h"

#include "base/tsan_annotations.h"

namespace tarnwell::client {

CommandStream::CommandStream(gateway::Gateway::Stub* stub, grpc::ClientContext* ctx) : ctx_(ctx) {
  stub->async()->ReceiveCommand(ctx, this);
  AddHold();  // the call ends (OnDone) only after Finish() has been asked for
  tsan::Release(this);
  StartCall();
}

CommandStream::~CommandStream() {
  if (!finish_called_) {
    ctx_->TryCancel();
    (void)Finish();
  }
}

void CommandStream::BeginWrite() {
  {
    MutexLock lk(mtx_);
    writing_ = true;
  }
  tsan::Release(this);
}

bool CommandStream::WaitForWrite() {
  MutexLock lk(mtx_);
  while (writing_) changed_.wait(lk.Native());
  return write_ok_;
}

bool CommandStream::Write(const api::Ack& msg) {
  BeginWrite();
  StartWrite(&msg);
  return WaitForWrite();
}

bool CommandStream::WritesDone() {
  BeginWrite();
  StartWritesDone();
  return WaitForWrite();
}

bool CommandStream::Read(gateway::AgentCommand* msg) {
  {
    MutexLock lk(mtx_);
    reading_ = true;
  }
  tsan::Release(this);
  tsan::Release(msg);  // the message is filled in on a gRPC thread (protocol::DecodeByteBuffer)
  StartRead(msg);
  MutexLock lk(mtx_);
  while (reading_) changed_.wait(lk.Native());
  return read_ok_;
}

grpc::Status CommandStream::Finish() {
  finish_called_ = true;
  tsan::Release(this);
  RemoveHold();
  MutexLock lk(mtx_);
  while (!done_) changed_.wait(lk.Native());
  return status_;
}

// Each completion wakes the waiter while holding the lock: the waiter may destroy the stream as
// soon as it has the lock back, and nothing here touches the stream after the lock is released.
void CommandStream::WriteFinished(bool ok) {
  tsan::Acquire(this);
  MutexLock lk(mtx_);
  write_ok_ = ok;
  writing_ = false;
  tsan::Release(this);  // while the lock keeps the waiter from destroying the stream
  changed_.notify_all();
}

void CommandStream::OnWriteDone(bool ok) { WriteFinished(ok); }

void CommandStream::OnWritesDoneDone(bool ok) { WriteFinished(ok); }

void CommandStream::OnReadDone(bool ok) {
  tsan::Acquire(this);
  MutexLock lk(mtx_);
  read_ok_ = ok;
  reading_ = false;
  tsan::Release(this);  // while the lock keeps the waiter from destroying the stream
  changed_.notify_all();
}

void CommandStream::OnDone(const grpc::Status& status) {
  tsan::Acquire(this);
  MutexLock lk(mtx_);
  status_ = status;
  done_ = true;
  tsan::Release(this);  // while the lock keeps the waiter from destroying the stream
  changed_.notify_all();
}

}  // namespace tarnwell::client
