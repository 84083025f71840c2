#include "support/test_gateway.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

#include <grpcpp/grpcpp.h>

#include "framework/kit/mutex.h"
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
    case GatewayMethod::kReceiveCommand:
      return "ReceiveCommand";
    case GatewayMethod::kSendValueUpdate:
      return "SendValueUpdate";
    case GatewayMethod::kSendActionResponse:
      return "SendActionResponse";
    case GatewayMethod::kSendEventTrigger:
      return "SendEventTrigger";
    case GatewayMethod::kSendSyncCommandRequest:
      return "SendSyncCommandRequest";
    case GatewayMethod::kSendAsyncCommandRequest:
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

  bool Listen(int port, const GatewayTls* tls);
  void Stop();

  // Service methods, run on gRPC threads.
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                            const gateway::Update* req, api::Ack* resp) override {
    return Unary(GatewayMethod::kSendValueUpdate, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx,
                                               const gateway::ActionResponse* req,
                                               api::Ack* resp) override {
    return Unary(GatewayMethod::kSendActionResponse, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx,
                                             const gateway::Trigger* req, api::Ack* resp) override {
    return Unary(GatewayMethod::kSendEventTrigger, ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                    const gateway::CommandRequest* req,
                                                    api::Ack* resp) override {
    return Unary(GatewayMethod::kSendAsyncCommandRequest, ctx, *req, resp);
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

  // What the test thread does to the current stream.
  enum class StreamOp { kPush, kEnd, kAbort };
  // Applies op to the current stream; false when no stream is open.
  bool OnCurrentStream(StreamOp op, const gateway::AgentCommand& cmd, const grpc::Status& status)
      TARNWELL_EXCLUDES(mu_);

  // The counts the test thread waits for.
  enum class Count {
    kStreams,
    kStreamsEnded,
    kStatusesSent,
    kClientCloses,
    kAcks,
    kCancelled,
    kCalls
  };
  // `method`: count only its calls (kCalls).
  std::size_t CountLocked(Count what, std::optional<GatewayMethod> method = std::nullopt) const
      TARNWELL_REQUIRES(mu_);
  // Until the count reaches n; false when the timeout passes first.
  bool WaitForCount(Count what, std::size_t n, Timeout timeout,
                    std::optional<GatewayMethod> method = std::nullopt) TARNWELL_EXCLUDES(mu_);

  // Constant after Listen.
  std::string address_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;

  Mutex stop_mu_;  // serialises Stop
  bool stopped_ TARNWELL_GUARDED_BY(stop_mu_) = false;

  // Guards the state below and that of every CommandStream (which knows it as gw_->mu_).
  mutable Mutex mu_;
  std::condition_variable cv_;  // signalled on every recorded change below
  struct StreamEntry {
    CommandStream* reactor;  // null once the stream is over; valid while non-null (under mu_)
    CallMetadata metadata;
  };
  std::vector<StreamEntry> streams_ TARNWELL_GUARDED_BY(mu_);  // stream n at index n-1
  int streams_ended_ TARNWELL_GUARDED_BY(mu_) = 0;
  int statuses_sent_ TARNWELL_GUARDED_BY(mu_) = 0;  // streams the gateway has finished
  int client_closes_ TARNWELL_GUARDED_BY(mu_) = 0;  // streams whose client closed its side
  std::optional<grpc::Status> end_on_client_close_ TARNWELL_GUARDED_BY(mu_);
  std::vector<std::pair<int, api::Ack>> acks_ TARNWELL_GUARDED_BY(mu_);  // (stream, ack)
  grpc::Status refuse_ TARNWELL_GUARDED_BY(mu_);
  std::map<GatewayMethod, GatewayAnswer> standing_ TARNWELL_GUARDED_BY(mu_);
  std::map<GatewayMethod, std::deque<GatewayAnswer>> queued_ TARNWELL_GUARDED_BY(mu_);
  std::vector<RecordedCall> calls_ TARNWELL_GUARDED_BY(mu_);
  std::vector<UnaryCall*> held_ TARNWELL_GUARDED_BY(mu_);
  int cancelled_ TARNWELL_GUARDED_BY(mu_) = 0;
  std::vector<gateway::AgentCommand> sync_cmds_ TARNWELL_GUARDED_BY(mu_);
  grpc::Status sync_end_ TARNWELL_GUARDED_BY(mu_);
  int live_sync_streams_ TARNWELL_GUARDED_BY(mu_) = 0;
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
  CommandStream(Impl* gw, grpc::CallbackServerContext* ctx, int number, const grpc::Status& refuse)
      : gw_(gw), ctx_(ctx), number_(number) {
    if (!refuse.ok()) {
      finish_ = refuse;
      finished_ = true;  // no other thread knows this stream yet
      Finish(refuse);
      return;
    }
    StartRead(&ack_);
  }

  // Tells the analysis that the caller, which found this stream in its gateway's streams_
  // under the gateway's mu_, holds gw_->mu_: the same mutex under another name.
  void AssertGatewayLockHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK(gw_->mu_) { gw_->mu_.AssertHeld(); }

  // Returns whether the caller must start a write (of current_) after releasing the lock.
  bool PushLocked(const gateway::AgentCommand& cmd) TARNWELL_REQUIRES(gw_->mu_) {
    queue_.push_back(cmd);
    return TakeWriteLocked();
  }

  // Returns whether the caller must call Finish after releasing the lock.
  bool EndLocked(const grpc::Status& status) TARNWELL_REQUIRES(gw_->mu_) {
    if (!finish_) finish_ = status;
    return ClaimFinishLocked();
  }

  // Like EndLocked, but at once: unwritten commands are dropped and the status goes out even
  // while a command is being written.
  bool AbortLocked(const grpc::Status& status) TARNWELL_REQUIRES(gw_->mu_) {
    if (!finish_) finish_ = status;
    abort_ = true;
    broken_ = true;
    queue_.clear();
    return ClaimFinishLocked();
  }

  bool Finishing() const TARNWELL_REQUIRES(gw_->mu_) { return finish_.has_value(); }

  void StartWriteCurrent() { StartWrite(&current_); }
  void FinishNow() {
    Impl* const gw = gw_;  // Finish may let OnDone delete this stream before it returns
    Finish(*finish_status_);
    gw->StatusSent();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client closed its side (WritesDone), or the call is over (cancelled, reset).
      bool finish = false;
      {
        MutexLock lock(gw_->mu_);
        if (!ctx_->IsCancelled()) {
          ++gw_->client_closes_;
          gw_->cv_.notify_all();
          if (gw_->end_on_client_close_) finish = EndLocked(*gw_->end_on_client_close_);
        }
      }
      if (finish) FinishNow();
      return;
    }
    bool restart;
    {
      MutexLock lock(gw_->mu_);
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
      MutexLock lock(gw_->mu_);
      restarting_read_ = false;
    }
    MaybeFinish();
  }

  void OnWriteDone(bool ok) override {
    bool write;
    bool finish;
    {
      MutexLock lock(gw_->mu_);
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
      MutexLock lock(gw_->mu_);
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
  bool TakeWriteLocked() TARNWELL_REQUIRES(gw_->mu_) {
    if (writing_ || broken_ || queue_.empty()) return false;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    return true;
  }

  bool ClaimFinishLocked() TARNWELL_REQUIRES(gw_->mu_) {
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
      MutexLock lock(gw_->mu_);
      finish = ClaimFinishLocked();
    }
    if (finish) FinishNow();
  }

  Impl* const gw_;
  grpc::CallbackServerContext* const ctx_;
  const int number_;
  api::Ack ack_;  // owned by the one outstanding read

  gateway::AgentCommand current_;  // the command being written; owned by the write token
  std::optional<grpc::Status> finish_status_;  // written by the claimer of Finish, read by it

  std::deque<gateway::AgentCommand> queue_ TARNWELL_GUARDED_BY(gw_->mu_);
  bool writing_ TARNWELL_GUARDED_BY(gw_->mu_) = false;
  bool restarting_read_ TARNWELL_GUARDED_BY(gw_->mu_) = false;
  // Cancelled or a write failed: nothing more is written.
  bool broken_ TARNWELL_GUARDED_BY(gw_->mu_) = false;
  // Finish without waiting for the write in flight.
  bool abort_ TARNWELL_GUARDED_BY(gw_->mu_) = false;
  // Finish requested with this status.
  std::optional<grpc::Status> finish_ TARNWELL_GUARDED_BY(gw_->mu_);
  // Finish claimed (called or about to be).
  bool finished_ TARNWELL_GUARDED_BY(gw_->mu_) = false;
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
      MutexLock lock(mu_);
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
      MutexLock lock(mu_);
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

  Mutex mu_;
  bool writing_ TARNWELL_GUARDED_BY(mu_) = false;
  bool cancelled_ TARNWELL_GUARDED_BY(mu_) = false;
  bool finished_ TARNWELL_GUARDED_BY(mu_) = false;
};

bool TestGateway::Impl::Listen(int port, const GatewayTls* tls) {
  grpc::ServerBuilder builder;
  int selected = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls != nullptr) {
    grpc::SslServerCredentialsOptions ssl(
        tls->client_ca.empty()     ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
        : tls->require_client_cert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                   : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = tls->client_ca;
    ssl.pem_key_cert_pairs.push_back({tls->private_key, tls->cert_chain});
    credentials = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &selected);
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
  MutexLock stop(stop_mu_);
  if (stopped_ || server_ == nullptr) return;
  stopped_ = true;
  // Cancels every open call at once; reactors then finish and end.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // Every reactor has run its last callback by now, each under mu_: taking it once more makes
  // that order visible to ThreadSanitizer (which does not see gRPC's own), before the state the
  // callbacks wrote is destroyed.
  MutexLock lock(mu_);
}

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* TestGateway::Impl::ReceiveCommand(
    grpc::CallbackServerContext* ctx) {
  CallMetadata md = MetadataOf(ctx);
  MutexLock lock(mu_);
  const int number = static_cast<int>(streams_.size()) + 1;
  // Constructing under mu_ is safe: a refused stream's Finish only goes to the
  // backlog of the not yet bound reactor.
  auto* stream = new CommandStream(this, ctx, number, refuse_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    calls_.push_back(RecordedCall{GatewayMethod::kSendSyncCommandRequest,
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
  MutexLock lock(mu_);
  streams_[stream - 1].reactor = nullptr;
  ++streams_ended_;
  cv_.notify_all();
}

void TestGateway::Impl::HeldCallCancelled(UnaryCall* call) {
  {
    MutexLock lock(mu_);
    auto it = std::find(held_.begin(), held_.end(), call);
    if (it == held_.end()) return;  // answered already (or never held)
    held_.erase(it);
    ++cancelled_;
    cv_.notify_all();
  }
  call->Answer(GatewayAnswer::Fail(grpc::StatusCode::CANCELLED, "cancelled"));
}

void TestGateway::Impl::SyncStreamDone() {
  MutexLock lock(mu_);
  --live_sync_streams_;
  cv_.notify_all();
}

// --- TestGateway ---

std::unique_ptr<TestGateway> TestGateway::Start(int port) {
  auto impl = std::make_unique<Impl>();
  if (!impl->Listen(port, nullptr)) return nullptr;
  return std::unique_ptr<TestGateway>(new TestGateway(std::move(impl)));
}

std::unique_ptr<TestGateway> TestGateway::StartTls(const GatewayTls& tls, int port) {
  auto impl = std::make_unique<Impl>();
  if (!impl->Listen(port, &tls)) return nullptr;
  return std::unique_ptr<TestGateway>(new TestGateway(std::move(impl)));
}

TestGateway::TestGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestGateway::~TestGateway() = default;

const std::string& TestGateway::Address() const { return impl_->address_; }
int TestGateway::Port() const { return impl_->port_; }
void TestGateway::Stop() { impl_->Stop(); }

std::size_t TestGateway::Impl::CountLocked(Count what, std::optional<GatewayMethod> method) const {
  switch (what) {
    case Count::kStreams:
      return streams_.size();
    case Count::kStreamsEnded:
      return static_cast<std::size_t>(streams_ended_);
    case Count::kStatusesSent:
      return static_cast<std::size_t>(statuses_sent_);
    case Count::kClientCloses:
      return static_cast<std::size_t>(client_closes_);
    case Count::kAcks:
      return acks_.size();
    case Count::kCancelled:
      return static_cast<std::size_t>(cancelled_);
    case Count::kCalls:
      if (!method) return calls_.size();
      return static_cast<std::size_t>(
          std::count_if(calls_.begin(), calls_.end(),
                        [&](const RecordedCall& c) { return c.method == *method; }));
  }
  return 0;
}

bool TestGateway::Impl::WaitForCount(Count what, std::size_t n, Timeout timeout,
                                     std::optional<GatewayMethod> method) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (CountLocked(what, method) < n) {
    if (cv_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
  }
  return CountLocked(what, method) >= n;
}

bool TestGateway::Impl::OnCurrentStream(StreamOp op, const gateway::AgentCommand& cmd,
                                        const grpc::Status& status) {
  CommandStream* claimed = nullptr;  // the stream whose write or Finish this thread claimed
  {
    MutexLock lock(mu_);
    if (streams_.empty()) return false;
    CommandStream* current = streams_.back().reactor;
    if (current == nullptr) return false;
    current->AssertGatewayLockHeld();
    if (current->Finishing()) return false;
    bool claim = false;
    switch (op) {
      case StreamOp::kPush:
        claim = current->PushLocked(cmd);
        break;
      case StreamOp::kEnd:
        claim = current->EndLocked(status);
        break;
      case StreamOp::kAbort:
        claim = current->AbortLocked(status);
        break;
    }
    if (claim) claimed = current;
  }
  if (claimed == nullptr) return true;
  if (op == StreamOp::kPush) {
    claimed->StartWriteCurrent();
  } else {
    claimed->FinishNow();
  }
  return true;
}

int TestGateway::StreamsOpened() const {
  MutexLock lock(impl_->mu_);
  return static_cast<int>(impl_->streams_.size());
}

bool TestGateway::WaitForStreams(int n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kStreams, static_cast<std::size_t>(n), timeout);
}

void TestGateway::Impl::StatusSent() {
  MutexLock lock(mu_);
  ++statuses_sent_;
  cv_.notify_all();
}

bool TestGateway::WaitForStatusesSent(int n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kStatusesSent, static_cast<std::size_t>(n), timeout);
}

void TestGateway::EndStreamsWhenClientCloses(const grpc::Status& status) {
  MutexLock lock(impl_->mu_);
  impl_->end_on_client_close_ = status;
}

int TestGateway::ClientClosedStreams() const {
  MutexLock lock(impl_->mu_);
  return impl_->client_closes_;
}

bool TestGateway::WaitForClientCloses(int n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kClientCloses, static_cast<std::size_t>(n), timeout);
}

int TestGateway::StreamsEnded() const {
  MutexLock lock(impl_->mu_);
  return impl_->streams_ended_;
}

bool TestGateway::WaitForStreamsEnded(int n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kStreamsEnded, static_cast<std::size_t>(n), timeout);
}

bool TestGateway::StreamOpen() const {
  MutexLock lock(impl_->mu_);
  if (impl_->streams_.empty()) return false;
  Impl::CommandStream* current = impl_->streams_.back().reactor;
  if (current == nullptr) return false;
  current->AssertGatewayLockHeld();
  return !current->Finishing();
}

bool TestGateway::Push(const gateway::AgentCommand& cmd) {
  return impl_->OnCurrentStream(Impl::StreamOp::kPush, cmd, grpc::Status::OK);
}

bool TestGateway::EndStream(const grpc::Status& status) {
  return impl_->OnCurrentStream(Impl::StreamOp::kEnd, gateway::AgentCommand(), status);
}

bool TestGateway::AbortStream(const grpc::Status& status) {
  return impl_->OnCurrentStream(Impl::StreamOp::kAbort, gateway::AgentCommand(), status);
}

void TestGateway::RefuseStreams(const grpc::Status& status) {
  MutexLock lock(impl_->mu_);
  impl_->refuse_ = status;
}

CallMetadata TestGateway::StreamMetadata(int n) const {
  MutexLock lock(impl_->mu_);
  if (n < 1 || n > static_cast<int>(impl_->streams_.size())) return {};
  return impl_->streams_[n - 1].metadata;
}

std::vector<api::Ack> TestGateway::Acks() const {
  MutexLock lock(impl_->mu_);
  std::vector<api::Ack> out;
  for (const auto& [stream, ack] : impl_->acks_) out.push_back(ack);
  return out;
}

std::vector<api::Ack> TestGateway::AcksOfStream(int n) const {
  MutexLock lock(impl_->mu_);
  std::vector<api::Ack> out;
  for (const auto& [stream, ack] : impl_->acks_) {
    if (stream == n) out.push_back(ack);
  }
  return out;
}

bool TestGateway::WaitForAcks(std::size_t n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kAcks, n, timeout);
}

void TestGateway::SetAnswer(GatewayMethod method, GatewayAnswer answer) {
  MutexLock lock(impl_->mu_);
  impl_->standing_[method] = std::move(answer);
}

void TestGateway::QueueAnswer(GatewayMethod method, GatewayAnswer answer) {
  MutexLock lock(impl_->mu_);
  impl_->queued_[method].push_back(std::move(answer));
}

int TestGateway::ReleaseHeldCalls(const GatewayAnswer& answer) {
  std::vector<Impl::UnaryCall*> calls;
  {
    MutexLock lock(impl_->mu_);
    calls.swap(impl_->held_);  // removing them from held_ makes them ours to finish
  }
  GatewayAnswer a = answer;
  a.hold = false;
  for (auto* call : calls) call->Answer(a);
  return static_cast<int>(calls.size());
}

int TestGateway::HeldCalls() const {
  MutexLock lock(impl_->mu_);
  return static_cast<int>(impl_->held_.size());
}

int TestGateway::CancelledCalls() const {
  MutexLock lock(impl_->mu_);
  return impl_->cancelled_;
}

bool TestGateway::WaitForCancelledCalls(int n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kCancelled, static_cast<std::size_t>(n), timeout);
}

std::vector<RecordedCall> TestGateway::Calls() const {
  MutexLock lock(impl_->mu_);
  return impl_->calls_;
}

std::vector<RecordedCall> TestGateway::Calls(GatewayMethod method) const {
  MutexLock lock(impl_->mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool TestGateway::WaitForCalls(std::size_t n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kCalls, n, timeout);
}

bool TestGateway::WaitForCalls(GatewayMethod method, std::size_t n, Timeout timeout) {
  return impl_->WaitForCount(Impl::Count::kCalls, n, timeout, method);
}

void TestGateway::SetSyncCommands(std::vector<gateway::AgentCommand> cmds,
                                  const grpc::Status& end) {
  MutexLock lock(impl_->mu_);
  impl_->sync_cmds_ = std::move(cmds);
  impl_->sync_end_ = end;
}

}  // namespace tarnwell
