#include "tools/gateway_sim/command_stream.h"

namespace tarnwell::gatewaysim {

// The reactor only forwards to the shared state; it deletes itself in OnDone.
class CommandStream::Reactor : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  explicit Reactor(std::shared_ptr<CommandStream> stream) : stream_(std::move(stream)) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      stream_->OnReadEnded();
      return;
    }
    stream_->OnAck(in_);
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override { stream_->OnWriteDone(ok); }
  void OnCancel() override { stream_->OnCancel(); }
  void OnDone() override {
    stream_->OnDone();
    delete this;
  }

 private:
  std::shared_ptr<CommandStream> stream_;
  api::Ack in_;  // only touched by the read callbacks, one at a time
};

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* CommandStream::Open(uint64_t id, LineSink sink,
                                                                              ObservationLog* log,
                                                                              std::shared_ptr<CommandStream>* stream) {
  std::shared_ptr<CommandStream> s(new CommandStream(id, std::move(sink), log));
  std::unique_lock lock(s->mu_);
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
    std::lock_guard lock(mu_);
    std::optional<Json> line;
    if (!opened_) {
      opened_ = true;
      line = FormatAck(std::nullopt, ack, nullptr, std::nullopt);
    } else if (!awaiting_ack_.empty()) {
      Pending p = std::move(awaiting_ack_.front());
      awaiting_ack_.pop_front();
      acked_seq_ = p.seq;
      ++stats_.acks;
      if (p.expect && ack.status() != *p.expect) ++stats_.failures;
      line = FormatAck(p.seq, ack, &p.command, p.expect);
    } else {
      Json j = FormatAck(std::nullopt, ack, nullptr, std::nullopt);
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
  std::unique_lock lock(mu_);
  RequestFinishLocked(grpc::Status::OK);
  MarkEnded();
  Pump(lock);
}

void CommandStream::OnWriteDone(bool ok) {
  std::unique_lock lock(mu_);
  writing_ = false;
  if (!ok) {
    RequestFinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the agent is gone"));
    MarkEnded();
  }
  Pump(lock);
}

void CommandStream::OnCancel() {
  std::unique_lock lock(mu_);
  RequestFinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  MarkEnded();
  Pump(lock);
}

void CommandStream::OnDone() {
  Json line = NewLine("agentDisconnected");
  {
    std::lock_guard lock(mu_);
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

// Called with mu_ held.
void CommandStream::MarkEnded() {
  if (!ended_.exchange(true)) {
    cv_.notify_all();
    if (log_) log_->Wake();  // takes only the log's lock, never ours
  }
}

void CommandStream::RequestFinishLocked(grpc::Status status) {
  if (finish_requested_) return;
  finish_requested_ = true;
  finish_status_ = std::move(status);
}

void CommandStream::Pump(std::unique_lock<std::mutex>& lock) {
  if (writing_ || finish_called_ || reactor_ == nullptr) return;
  Reactor* reactor = reactor_;
  if (!queue_.empty() && !finish_requested_) {
    writing_ = true;
    writing_msg_ = std::move(queue_.front());
    queue_.pop_front();
    const gateway::AgentCommand* msg = &writing_msg_;
    lock.unlock();
    reactor->StartWrite(msg);  // the reactor lives on: Finish has not been called
    lock.lock();
    return;
  }
  if (finish_requested_) {
    finish_called_ = true;
    grpc::Status status = finish_status_;
    lock.unlock();
    reactor->Finish(status);
    lock.lock();
  }
}

bool CommandStream::WaitOpened() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return opened_ || ended_.load() || abandoned_; });
  return opened_ && !ended_.load() && !abandoned_;
}

std::optional<uint64_t> CommandStream::Send(gateway::AgentCommand command, std::optional<api::ResponseStatus> expect) {
  std::unique_lock lock(mu_);
  if (ended_.load() || finish_requested_ || abandoned_) return std::nullopt;
  uint64_t seq = next_seq_++;
  ++stats_.commands;
  sink_(FormatCommand(seq, command));  // before the write, so the command shows before its Ack
  awaiting_ack_.push_back(Pending{seq, command, expect});
  queue_.push_back(std::move(command));
  Pump(lock);
  return seq;
}

CommandStream::AckWait CommandStream::WaitAck(uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool acked = cv_.wait_for(lock, timeout, [&] { return acked_seq_ >= seq || ended_.load() || abandoned_; });
  if (acked_seq_ >= seq) return AckWait::Acked;
  if (ended_.load() || abandoned_) return AckWait::Ended;
  (void)acked;
  return AckWait::TimedOut;
}

bool CommandStream::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return ended_.load() || abandoned_; });
}

void CommandStream::Finish(grpc::Status status) {
  std::unique_lock lock(mu_);
  RequestFinishLocked(std::move(status));
  Pump(lock);
}

void CommandStream::WaitEnded() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_.load() || abandoned_; });
}

void CommandStream::Abandon() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (!ended_.exchange(true) && log_) log_->Wake();
  }
  cv_.notify_all();
}

void CommandStream::AddFailure() {
  std::lock_guard lock(mu_);
  ++stats_.failures;
}

CommandStream::Stats CommandStream::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace tarnwell::gatewaysim
