#include "tools/gateway_sim/command_stream.h"
#include "base/tsan_annotations.h"

namespace tarnwell::gatewaysim {

// The reactor only forwards to the shared state; it deletes itself in OnDone.
class CommandStream::Reactor : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  explicit Reactor(std::shared_ptr<CommandStream> stream) : stream_(std::move(stream)) {
    StartReadAck();
  }

  // gRPC orders each step before its completion; the annotations tell ThreadSanitizer so.
  void OnReadDone(bool ok) override {
    const tsan::CallbackScope scope(this);
    if (!ok) {
      stream_->OnReadEnded();
      return;
    }
    stream_->OnAck(in_);
    StartReadAck();
  }
  void OnWriteDone(bool ok) override {
    const tsan::CallbackScope scope(this);
    stream_->OnWriteDone(ok);
  }
  void OnCancel() override {
    const tsan::CallbackScope scope(this);
    stream_->OnCancel();
  }
  void OnDone() override {
    tsan::Acquire(this);
    stream_->OnDone();
    delete this;
  }

 private:
  void StartReadAck() {
    tsan::Release(this);
    tsan::Release(&in_);
    StartRead(&in_);
  }

  std::shared_ptr<CommandStream> stream_;
  api::Ack in_;  // only touched by the read callbacks, one at a time
};

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* CommandStream::Open(
    uint64_t id, LineSink sink, ObservationLog* log, std::shared_ptr<CommandStream>* stream) {
  // The constructor is private, so std::make_shared can't reach it.
  std::shared_ptr<CommandStream> s(new CommandStream(id, std::move(sink), log));
  // Held until reactor_ is set: a callback has to take mu_ first and so can't find it still null.
  MutexLock lock(s->mu_);
  auto* reactor = new Reactor(s);
  s->reactor_ = reactor;
  *stream = s;
  return reactor;
}

CommandStream::~CommandStream() = default;

void CommandStream::OnAck(const api::Ack& ack) {
  {
    // The line is written under the lock, so that it comes before the line of the
    // command that the player sends once woken.
    MutexLock lock(mu_);
    std::optional<Json> line;
    if (!opened_) {
      opened_ = true;
      line = FormatAck(std::nullopt, ack, nullptr, std::nullopt);
    } else if (!awaiting_ack_.empty()) {
      Pending p = std::move(awaiting_ack_.front());
      awaiting_ack_.pop_front();
      // Commands enter awaiting_ack_ in sequence order, so this number only grows. With 1 and 2
      // outstanding, the first Ack sets it to 1 and WaitAck(2) keeps waiting.
      acked_seq_ = p.seq;
      ++stats_.acks;
      if (p.expect && ack.status() != *p.expect) ++stats_.failures;
      line = FormatAck(p.seq, ack, &p.command, p.expect);
    } else {
      Json j = FormatAck(std::nullopt, ack, nullptr, std::nullopt);
      // Formatted with the same arguments as the opening Ack, so that mark has to go.
      j.erase("opening");
      j["unexpected"] = "an Ack without a command to answer";
      ++stats_.failures;
      line = std::move(j);
    }
    sink_(*line);
  }
  cv_.notify_all();
}

void CommandStream::OnReadEnded() {
  MutexLock lock(mu_);
  // OK applies only if no status was set earlier. MarkEnded comes before Pump so that Pump skips
  // queued commands and goes on to Finish.
  RequestFinishLocked(grpc::Status::OK);
  MarkEnded();
  Pump(lock);
}

void CommandStream::OnWriteDone(bool ok) {
  MutexLock lock(mu_);
  // Cleared first, because Pump returns at once while it is set.
  writing_ = false;
  if (!ok) {
    RequestFinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the agent is gone"));
    MarkEnded();
  }
  Pump(lock);
}

void CommandStream::OnCancel() {
  MutexLock lock(mu_);
  // A cancelled call still needs its Finish; gRPC doesn't run OnDone without it.
  RequestFinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  MarkEnded();
  Pump(lock);
}

void CommandStream::OnDone() {
  Json line = NewLine("agentDisconnected");
  {
    MutexLock lock(mu_);
    // Keeps Pump away from the reactor, which deletes itself right after this.
    reactor_ = nullptr;
    done_ = true;
    line["stream"] = id_;
    line["status"] = finish_status_.error_code();
    if (!finish_status_.error_message().empty()) line["msg"] = finish_status_.error_message();
    line["unacknowledged"] = awaiting_ack_.size() + queue_.size();
    MarkEnded();
  }
  cv_.notify_all();
  sink_(line);
}

void CommandStream::MarkEnded() {
  if (!ended_.exchange(true)) {
    cv_.notify_all();
    if (log_) log_->Wake();  // takes only the log's lock, never ours
  }
}

void CommandStream::RequestFinishLocked(grpc::Status status) {
  // The first status wins: once the player has asked to finish, the OK from a later OnReadEnded is
  // ignored.
  if (finish_requested_) return;
  finish_requested_ = true;
  finish_status_ = std::move(status);
}

void CommandStream::Pump(MutexLock& lock) {
  if (writing_ || finish_called_ || reactor_ == nullptr) return;
  Reactor* reactor = reactor_;
  // A Finish asked for by the player waits for the commands queued before it; a call
  // that has ended (the agent went away, a write failed) drops them.
  if (!queue_.empty() && !ended_.load()) {
    writing_ = true;
    writing_msg_ = std::move(queue_.front());
    queue_.pop_front();
    const gateway::AgentCommand* msg = &writing_msg_;
    lock.Native().unlock();
    tsan::Release(reactor);
    reactor->StartWrite(msg);  // the reactor lives on: Finish has not been called
    lock.Native().lock();
    return;
  }
  if (finish_requested_) {
    finish_called_ = true;
    grpc::Status status = finish_status_;
    lock.Native().unlock();
    tsan::Release(reactor);
    reactor->Finish(status);
    lock.Native().lock();
  }
}

bool CommandStream::WaitOpened() {
  MutexLock lock(mu_);
  while (!opened_ && !ended_.load() && !abandoned_) cv_.wait(lock.Native());
  // False also when the opening Ack did arrive but the call has ended since.
  return opened_ && !ended_.load() && !abandoned_;
}

std::optional<uint64_t> CommandStream::Send(gateway::AgentCommand command,
                                            std::optional<api::ResponseStatus> expect) {
  MutexLock lock(mu_);
  if (ended_.load() || finish_requested_ || abandoned_) return std::nullopt;
  uint64_t seq = next_seq_++;
  ++stats_.commands;
  sink_(FormatCommand(seq, command));  // before the write, so the command shows before its Ack
  // Recorded before Pump, which releases the lock: the Ack can arrive before Send returns and must
  // find its entry.
  awaiting_ack_.push_back(Pending{seq, command, expect});
  queue_.push_back(std::move(command));
  Pump(lock);
  return seq;
}

CommandStream::AckWait CommandStream::WaitAck(uint64_t seq, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (acked_seq_ < seq && !ended_.load() && !abandoned_) {
    if (cv_.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
  }
  if (acked_seq_ >= seq) return AckWait::kAcked;
  if (ended_.load() || abandoned_) return AckWait::kEnded;
  return AckWait::kTimedOut;
}

bool CommandStream::Sleep(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!ended_.load() && !abandoned_) {
    if (cv_.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
  }
  return !ended_.load() && !abandoned_;
}

void CommandStream::Finish(grpc::Status status) {
  MutexLock lock(mu_);
  // Leaves ended_ unset, so commands already queued are still written while Send refuses new ones.
  RequestFinishLocked(std::move(status));
  Pump(lock);
}

void CommandStream::WaitEnded() {
  MutexLock lock(mu_);
  while (!ended_.load() && !abandoned_) cv_.wait(lock.Native());
}

void CommandStream::Abandon() {
  {
    MutexLock lock(mu_);
    abandoned_ = true;
    // ended_ is set as well, because the log's stop test reads it. No Finish is requested, so this
    // doesn't close the gRPC call itself, but commands still queued are no longer written.
    if (!ended_.exchange(true) && log_) log_->Wake();
  }
  cv_.notify_all();
}

void CommandStream::AddFailure() {
  MutexLock lock(mu_);
  ++stats_.failures;
}

CommandStream::Stats CommandStream::GetStats() const {
  MutexLock lock(mu_);
  return stats_;
}

}  // namespace tarnwell::gatewaysim
