#include "support/test_gateway.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "gateway/gateway.grpc.pb.h"

// ThreadSanitizer: the system gRPC, abseil, protobuf and upb libraries are not
// instrumented, so the ordering they create between their threads (their own locks,
// completion queues and atomics) is invisible, and every object handed from one gRPC
// thread to another looks raced. Programs that link the test gateway run gRPC, so they
// get these suppressions built in (merged with the project's suppression file). They
// also hide reports whose stacks pass through those libraries, reactor callbacks
// included: the gateway's own state is therefore kept under its one mutex.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libprotobuf.so\n"
         "called_from_lib:libabsl_synchronization.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libprotobuf.so\n"
         "race:libabsl_*\n"
         "race:grpc::internal::\n";
}

namespace tarnwell {

const char* GatewayMethodName(GatewayMethod m) {
  switch (m) {
    case GatewayMethod::ReceiveCommand:
      return "ReceiveCommand";
    case GatewayMethod::SendValueUpdate:
      return "SendValueUpdate";
    case GatewayMethod::SendActionResponse:
      return "SendActionResponse";
    case GatewayMethod::SendEventTrigger:
      return "SendEventTrigger";
    case GatewayMethod::SendSyncCommandRequest:
      return "SendSyncCommandRequest";
    case GatewayMethod::SendAsyncCommandRequest:
      return "SendAsyncCommandRequest";
  }
  return "?";
}

std::optional<std::string> MetadataValue(const CallMetadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return std::nullopt;
}

GatewayAnswer GatewayAnswer::Ack(api::ResponseStatus status, std::string msg) {
  GatewayAnswer a;
  a.ack.set_status(status);
  a.ack.set_msg(std::move(msg));
  return a;
}

GatewayAnswer GatewayAnswer::Fail(grpc::StatusCode code, std::string message) {
  GatewayAnswer a;
  a.status = grpc::Status(code, std::move(message));
  return a;
}

GatewayAnswer GatewayAnswer::Held() {
  GatewayAnswer a;
  a.hold = true;
  return a;
}

namespace {

CallMetadata MetadataOf(const grpc::CallbackServerContext* ctx) {
  CallMetadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

}  // namespace

class TestGateway::Impl final : public gateway::Gateway::CallbackService {
 public:
  class CommandStream;
  class UnaryCall;
  class SyncCommandStream;

  Impl() = default;
  ~Impl() override { Stop(); }

  bool Listen(int port);
  void Stop();

  // Service methods, run on gRPC threads.
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                            const gateway::Update* req, api::Ack* resp) override {
    return Unary(GatewayMethod::SendValueUpdate, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx,
                                               const gateway::ActionResponse* req,
                                               api::Ack* resp) override {
    return Unary(GatewayMethod::SendActionResponse, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx,
                                             const gateway::Trigger* req, api::Ack* resp) override {
    return Unary(GatewayMethod::SendEventTrigger, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                    const gateway::CommandRequest* req,
                                                    api::Ack* resp) override {
    return Unary(GatewayMethod::SendAsyncCommandRequest, ctx, *req, resp);
  }
  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
      grpc::CallbackServerContext* ctx, const gateway::CommandRequest* req) override;

  template <class M>
  grpc::ServerUnaryReactor* Unary(GatewayMethod method, grpc::CallbackServerContext* ctx,
                                  const M& req, api::Ack* resp);

  // Called by the reactors.
  void RecordAck(int stream, const api::Ack& ack);
  void StreamDone(int stream);
  void StatusSent();
  void HeldCallCancelled(UnaryCall* call);
  void SyncStreamDone();

  template <class Pred>
  bool WaitUntil(Timeout timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  // Constant after Listen.
  std::string address_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;

  std::mutex stop_mu_;    // serialises Stop
  bool stopped_ = false;  // guarded by stop_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on every recorded change below
  struct StreamEntry {
    CommandStream* reactor;  // null once the stream is over; valid while non-null (under mu_)
    CallMetadata metadata;
  };
  std::vector<StreamEntry> streams_;            // guarded by mu_; stream n at index n-1
  int streams_ended_ = 0;                       // guarded by mu_
  int statuses_sent_ = 0;                       // guarded by mu_: streams the gateway has finished
  std::vector<std::pair<int, api::Ack>> acks_;  // guarded by mu_: (stream, ack)
  grpc::Status refuse_;                         // guarded by mu_
  std::map<GatewayMethod, GatewayAnswer> standing_;            // guarded by mu_
  std::map<GatewayMethod, std::deque<GatewayAnswer>> queued_;  // guarded by mu_
  std::vector<RecordedCall> calls_;                            // guarded by mu_
  std::vector<UnaryCall*> held_;                               // guarded by mu_
  int cancelled_ = 0;                                          // guarded by mu_
  std::vector<gateway::AgentCommand> sync_cmds_;               // guarded by mu_
  grpc::Status sync_end_;                                      // guarded by mu_
  int live_sync_streams_ = 0;                                  // guarded by mu_
};

// One ReceiveCommand stream.
//
// gRPC may delete the reactor (OnDone) only after Finish was called and every
// started operation completed. Finish is called exactly once, by whoever finds, under
// the gateway's mu_, that a finish is requested and no write is in flight and no read
// is being restarted (CanFinishLocked). So a thread that holds one of those "tokens"
// (writing_, restarting_read_) may use the reactor outside the lock. The gateway's
// StreamEntry pointer is cleared in OnDone under mu_, so the test thread may use the
// reactor while it holds mu_ and sees the pointer.
class TestGateway::Impl::CommandStream final
    : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  CommandStream(Impl* gw, int number, const grpc::Status& refuse) : gw_(gw), number_(number) {
    if (!refuse.ok()) {
      finish_ = refuse;
      finished_ = true;  // no other thread knows this stream yet
      Finish(refuse);
      return;
    }
    StartRead(&ack_);
  }

  // Called with gw_->mu_ held. Returns whether the caller must start a write
  // (of current_) after releasing the lock.
  bool PushLocked(const gateway::AgentCommand& cmd) {
    queue_.push_back(cmd);
    return TakeWriteLocked();
  }

  // Called with gw_->mu_ held. Returns whether the caller must call Finish after
  // releasing the lock.
  bool EndLocked(const grpc::Status& status) {
    if (!finish_) finish_ = status;
    return ClaimFinishLocked();
  }

  // Called with gw_->mu_ held. Like EndLocked, but at once: unwritten commands are dropped
  // and the status goes out even while a command is being written.
  bool AbortLocked(const grpc::Status& status) {
    if (!finish_) finish_ = status;
    abort_ = true;
    broken_ = true;
    queue_.clear();
    return ClaimFinishLocked();
  }

  bool Finishing() const { return finish_.has_value(); }  // under mu_

  void StartWriteCurrent() { StartWrite(&current_); }
  // Once Finish is called, gRPC may run OnDone (and delete this reactor) on one of its threads
  // before Finish returns here: nothing of this object may be touched after it.
  void FinishNow() {
    Impl* const gw = gw_;
    Finish(*finish_status_);
    gw->StatusSent();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the client closed its side, or the call is over
    bool restart;
    {
      std::lock_guard lock(gw_->mu_);
      gw_->acks_.emplace_back(number_, ack_);
      gw_->cv_.notify_all();
      restart = !finished_;  // keep reading acks until the stream is finished
      restarting_read_ = restart;
    }
    if (!restart) {
      MaybeFinish();
      return;
    }
    StartRead(&ack_);
    {
      std::lock_guard lock(gw_->mu_);
      restarting_read_ = false;
    }
    MaybeFinish();
  }

  void OnWriteDone(bool ok) override {
    bool write;
    bool finish;
    {
      std::lock_guard lock(gw_->mu_);
      writing_ = false;
      if (!ok) {
        broken_ = true;
        if (!finish_) finish_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
      }
      write = TakeWriteLocked();
      finish = !write && ClaimFinishLocked();
    }
    if (write) StartWriteCurrent();
    if (finish) FinishNow();
  }

  void OnCancel() override {
    bool finish;
    {
      std::lock_guard lock(gw_->mu_);
      broken_ = true;
      finish = EndLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    }
    if (finish) FinishNow();
  }

  void OnDone() override {
    gw_->StreamDone(number_);
    delete this;
  }

 private:
  // Takes the write token when a command is queued, no write is in flight and the
  // stream still works; moves the command into current_.
  bool TakeWriteLocked() {
    if (writing_ || broken_ || queue_.empty()) return false;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    return true;
  }

  bool ClaimFinishLocked() {
    if (!finish_ || finished_ || (writing_ && !abort_) || restarting_read_) return false;
    // Queued commands are written before the finish unless the stream broke.
    if (!queue_.empty() && !broken_) return false;
    finished_ = true;
    finish_status_ = *finish_;
    return true;
  }

  void MaybeFinish() {
    bool finish;
    {
      std::lock_guard lock(gw_->mu_);
      finish = ClaimFinishLocked();
    }
    if (finish) FinishNow();
  }

  Impl* const gw_;
  const int number_;
  api::Ack ack_;  // owned by the one outstanding read

  // Guarded by gw_->mu_.
  std::deque<gateway::AgentCommand> queue_;
  gateway::AgentCommand current_;  // the command being written; owned by the write token
  bool writing_ = false;
  bool restarting_read_ = false;
  bool broken_ = false;                 // cancelled or a write failed: nothing more is written
  bool abort_ = false;                  // finish without waiting for the write in flight
  std::optional<grpc::Status> finish_;  // finish requested with this status
  bool finished_ = false;               // Finish claimed (called or about to be)
  std::optional<grpc::Status> finish_status_;
};

// A unary call. Answered at once, or held in gw_->held_ until released or cancelled;
// whoever removes a held call from held_ (under mu_) finishes it.
class TestGateway::Impl::UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(Impl* gw, api::Ack* response) : gw_(gw), response_(response) {}

  void Answer(const GatewayAnswer& a) {
    if (a.status.ok()) {
      *response_ = a.ack;
      Finish(grpc::Status::OK);
    } else {
      Finish(a.status);
    }
  }

  void OnCancel() override { gw_->HeldCallCancelled(this); }
  void OnDone() override { delete this; }

 private:
  Impl* const gw_;
  api::Ack* const response_;
};

// One SendSyncCommandRequest: writes the scripted commands, then finishes.
class TestGateway::Impl::SyncCommandStream final
    : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  SyncCommandStream(Impl* gw, std::vector<gateway::AgentCommand> cmds, grpc::Status end)
      : gw_(gw), cmds_(std::move(cmds)), end_(std::move(end)) {
    Next(true);
  }

  void OnWriteDone(bool ok) override { Next(ok); }

  void OnCancel() override {
    bool finish;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      finish = !writing_ && !finished_;
      finished_ = finished_ || finish;
    }
    if (finish) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    gw_->SyncStreamDone();
    delete this;
  }

 private:
  void Next(bool ok) {
    bool write = false;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (ok && !cancelled_ && next_ < cmds_.size()) {
        write = writing_ = true;
      } else if (!finished_) {
        finish = finished_ = true;
        if (!ok || cancelled_) end_ = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
    }
    if (write) StartWrite(&cmds_[next_++]);
    if (finish) Finish(end_);
  }

  Impl* const gw_;
  std::vector<gateway::AgentCommand> cmds_;  // constant after construction
  std::size_t next_ = 0;                     // owned by the write token
  grpc::Status end_;                         // written once, by the finisher

  std::mutex mu_;
  bool writing_ = false;    // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  bool finished_ = false;   // guarded by mu_
};

bool TestGateway::Impl::Listen(int port) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(this);
  // Let clients ping as often as they like, also without calls.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || selected == 0) return false;
  port_ = selected;
  address_ = "127.0.0.1:" + std::to_string(selected);
  return true;
}

void TestGateway::Impl::Stop() {
  std::lock_guard stop(stop_mu_);
  if (stopped_ || server_ == nullptr) return;
  stopped_ = true;
  // Cancels every open call at once; reactors then finish and end.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* TestGateway::Impl::ReceiveCommand(
    grpc::CallbackServerContext* ctx) {
  CallMetadata md = MetadataOf(ctx);
  std::lock_guard lock(mu_);
  const int number = static_cast<int>(streams_.size()) + 1;
  // Constructing under mu_ is safe: a refused stream's Finish only goes to the
  // backlog of the not yet bound reactor.
  auto* stream = new CommandStream(this, number, refuse_);
  streams_.push_back(StreamEntry{refuse_.ok() ? stream : nullptr, std::move(md)});
  cv_.notify_all();
  return stream;
}

template <class M>
grpc::ServerUnaryReactor* TestGateway::Impl::Unary(GatewayMethod method,
                                                   grpc::CallbackServerContext* ctx, const M& req,
                                                   api::Ack* resp) {
  auto* call = new UnaryCall(this, resp);
  GatewayAnswer answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(RecordedCall{method, std::make_shared<const M>(req), MetadataOf(ctx)});
    auto& queue = queued_[method];
    if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    } else if (auto it = standing_.find(method); it != standing_.end()) {
      answer = it->second;
    } else {
      answer = GatewayAnswer::Ack(api::SUCCESS);
    }
    if (answer.hold) held_.push_back(call);
    cv_.notify_all();
  }
  if (!answer.hold) call->Answer(answer);
  return call;
}

grpc::ServerWriteReactor<gateway::AgentCommand>* TestGateway::Impl::SendSyncCommandRequest(
    grpc::CallbackServerContext* ctx, const gateway::CommandRequest* req) {
  std::vector<gateway::AgentCommand> cmds;
  grpc::Status end;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(RecordedCall{GatewayMethod::SendSyncCommandRequest,
                                  std::make_shared<const gateway::CommandRequest>(*req),
                                  MetadataOf(ctx)});
    cmds = sync_cmds_;
    end = sync_end_;
    ++live_sync_streams_;
    cv_.notify_all();
  }
  return new SyncCommandStream(this, std::move(cmds), std::move(end));
}

void TestGateway::Impl::StreamDone(int stream) {
  std::lock_guard lock(mu_);
  streams_[stream - 1].reactor = nullptr;
  ++streams_ended_;
  cv_.notify_all();
}

void TestGateway::Impl::HeldCallCancelled(UnaryCall* call) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(held_.begin(), held_.end(), call);
    if (it == held_.end()) return;  // answered already (or never held)
    held_.erase(it);
    ++cancelled_;
    cv_.notify_all();
  }
  call->Answer(GatewayAnswer::Fail(grpc::StatusCode::CANCELLED, "cancelled"));
}

void TestGateway::Impl::SyncStreamDone() {
  std::lock_guard lock(mu_);
  --live_sync_streams_;
  cv_.notify_all();
}

// --- TestGateway ---

std::unique_ptr<TestGateway> TestGateway::Start(int port) {
  auto impl = std::make_unique<Impl>();
  if (!impl->Listen(port)) return nullptr;
  return std::unique_ptr<TestGateway>(new TestGateway(std::move(impl)));
}

TestGateway::TestGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestGateway::~TestGateway() = default;

const std::string& TestGateway::Address() const { return impl_->address_; }
int TestGateway::Port() const { return impl_->port_; }
void TestGateway::Stop() { impl_->Stop(); }

int TestGateway::StreamsOpened() const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<int>(impl_->streams_.size());
}

bool TestGateway::WaitForStreams(int n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return static_cast<int>(impl_->streams_.size()) >= n; });
}

void TestGateway::Impl::StatusSent() {
  std::lock_guard lock(mu_);
  ++statuses_sent_;
  cv_.notify_all();
}

bool TestGateway::WaitForStatusesSent(int n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return impl_->statuses_sent_ >= n; });
}

int TestGateway::StreamsEnded() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->streams_ended_;
}

bool TestGateway::WaitForStreamsEnded(int n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return impl_->streams_ended_ >= n; });
}

bool TestGateway::StreamOpen() const {
  std::lock_guard lock(impl_->mu_);
  return !impl_->streams_.empty() && impl_->streams_.back().reactor != nullptr &&
         !impl_->streams_.back().reactor->Finishing();
}

bool TestGateway::Push(const gateway::AgentCommand& cmd) {
  Impl::CommandStream* stream = nullptr;
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->streams_.empty()) return false;
    Impl::CommandStream* current = impl_->streams_.back().reactor;
    if (current == nullptr || current->Finishing()) return false;
    if (current->PushLocked(cmd)) stream = current;  // we hold its write token now
  }
  if (stream != nullptr) stream->StartWriteCurrent();
  return true;
}

bool TestGateway::EndStream(const grpc::Status& status) {
  Impl::CommandStream* stream = nullptr;
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->streams_.empty()) return false;
    Impl::CommandStream* current = impl_->streams_.back().reactor;
    if (current == nullptr || current->Finishing()) return false;
    if (current->EndLocked(status)) stream = current;  // we claimed its Finish
  }
  if (stream != nullptr) stream->FinishNow();
  return true;
}

bool TestGateway::AbortStream(const grpc::Status& status) {
  Impl::CommandStream* stream = nullptr;
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->streams_.empty()) return false;
    Impl::CommandStream* current = impl_->streams_.back().reactor;
    if (current == nullptr || current->Finishing()) return false;
    if (current->AbortLocked(status)) stream = current;  // we claimed its Finish
  }
  if (stream != nullptr) stream->FinishNow();
  return true;
}

void TestGateway::RefuseStreams(const grpc::Status& status) {
  std::lock_guard lock(impl_->mu_);
  impl_->refuse_ = status;
}

CallMetadata TestGateway::StreamMetadata(int n) const {
  std::lock_guard lock(impl_->mu_);
  if (n < 1 || n > static_cast<int>(impl_->streams_.size())) return {};
  return impl_->streams_[n - 1].metadata;
}

std::vector<api::Ack> TestGateway::Acks() const {
  std::lock_guard lock(impl_->mu_);
  std::vector<api::Ack> out;
  for (const auto& [stream, ack] : impl_->acks_) out.push_back(ack);
  return out;
}

std::vector<api::Ack> TestGateway::AcksOfStream(int n) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<api::Ack> out;
  for (const auto& [stream, ack] : impl_->acks_) {
    if (stream == n) out.push_back(ack);
  }
  return out;
}

bool TestGateway::WaitForAcks(std::size_t n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return impl_->acks_.size() >= n; });
}

void TestGateway::SetAnswer(GatewayMethod method, GatewayAnswer answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->standing_[method] = std::move(answer);
}

void TestGateway::QueueAnswer(GatewayMethod method, GatewayAnswer answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->queued_[method].push_back(std::move(answer));
}

int TestGateway::ReleaseHeldCalls(const GatewayAnswer& answer) {
  std::vector<Impl::UnaryCall*> calls;
  {
    std::lock_guard lock(impl_->mu_);
    calls.swap(impl_->held_);  // removing them from held_ makes them ours to finish
  }
  GatewayAnswer a = answer;
  a.hold = false;
  for (auto* call : calls) call->Answer(a);
  return static_cast<int>(calls.size());
}

int TestGateway::HeldCalls() const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<int>(impl_->held_.size());
}

int TestGateway::CancelledCalls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->cancelled_;
}

bool TestGateway::WaitForCancelledCalls(int n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return impl_->cancelled_ >= n; });
}

std::vector<RecordedCall> TestGateway::Calls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->calls_;
}

std::vector<RecordedCall> TestGateway::Calls(GatewayMethod method) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool TestGateway::WaitForCalls(std::size_t n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] { return impl_->calls_.size() >= n; });
}

bool TestGateway::WaitForCalls(GatewayMethod method, std::size_t n, Timeout timeout) {
  return impl_->WaitUntil(timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->calls_.begin(), impl_->calls_.end(),
                             [&](const RecordedCall& c) { return c.method == method; })) >= n;
  });
}

void TestGateway::SetSyncCommands(std::vector<gateway::AgentCommand> cmds,
                                  const grpc::Status& end) {
  std::lock_guard lock(impl_->mu_);
  impl_->sync_cmds_ = std::move(cmds);
  impl_->sync_end_ = end;
}

}  // namespace tarnwell
