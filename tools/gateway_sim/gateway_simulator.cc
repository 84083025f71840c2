#include "tools/gateway_sim/gateway_simulator.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "framework/kit/mutex.h"
#include "base/tsan_annotations.h"
#include "gateway/gateway.grpc.pb.h"
#include "tools/gateway_sim/observation_log.h"
#include "tools/gateway_sim/report_format.h"

namespace tarnwell::gatewaysim {

namespace {

// Identity metadata the agent sends with every call, in its order; secrets are shown
// only by their length.
struct MetadataKey {
  const char* name;
  bool secret;
};
constexpr MetadataKey kMetadataKeys[] = {
    {"protocol_version", false},
    {"type", false},
    {"id", false},
    {"token", true},
    {"controller-id", false},
    {"controller-secret", true},
};

Json MetadataJson(const grpc::CallbackServerContext* ctx) {
  Json md = Json::object();
  const auto& all = ctx->client_metadata();
  for (const auto& key : kMetadataKeys) {
    // A key the agent did not send is left out, while an empty secret stays an empty string, so
    // the two can be told apart. A secret of 12 characters is shown as "(12 characters)".
    auto it = all.find(key.name);
    if (it == all.end()) continue;
    std::string value(it->second.data(), it->second.size());
    if (key.secret && !value.empty()) value = "(" + std::to_string(value.size()) + " characters)";
    md[key.name] = value;
  }
  return md;
}

// A server stream that ends at once: the simulator has no commands to offer on request.
class EmptyCommandStream : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  // Finish only records the status here; gRPC acts on it once the handler has returned this
  // reactor, and OnDone comes after that.
  EmptyCommandStream() {
    Finish(grpc::Status::OK);
    tsan::Release(this);
  }
  void OnDone() override {
    tsan::Acquire(this);
    delete this;
  }
};

}  // namespace

class GatewaySimulator::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)), service_(this) {}

  Error Start() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(options_.address, grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    // Agents ping every 180 s, also between calls; never answer that with "too_many_pings".
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    server_ = builder.BuildAndStart();
    // gRPC fills port_ during BuildAndStart; it stays 0 when the address could not be bound.
    if (!server_ || port_ == 0) {
      server_.reset();
      return Error("cannot listen on " + options_.address);
    }
    return {};
  }

  int Port() const { return port_; }

  void Emit(const Json& line) {
    if (options_.sink) options_.sink(line);
  }

  void Report(const Formatted& f) {
    // The line goes out before the log wakes a waiting player, so a report is printed ahead of the
    // steps it sets off.
    Emit(f.line);
    log_.Add(f.observations);
  }

  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* OpenStream(
      grpc::CallbackServerContext* ctx) {
    std::shared_ptr<CommandStream> stream;
    auto* reactor = CommandStream::Open(
        ++stream_ids_, options_.sink ? options_.sink : LineSink([](const Json&) {}), &log_,
        &stream);
    Json line = NewLine("agentConnected");
    line["stream"] = stream->Id();
    line["peer"] = ctx->peer();
    line["metadata"] = MetadataJson(ctx);

    MutexLock lock(mu_);
    if (stopping_) {
      stream->Finish(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway simulator is stopping"));
      tsan::Release(reactor);  // what this handler did (ctx included) comes before OnDone
      return reactor;
    }
    Emit(line);
    PruneLocked();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    players_.push_back(Player{stream, finished, std::thread([this, stream, finished] {
                                ScenarioPlayer player(options_.scenario, stream, &log_,
                                                      options_.ack_timeout,
                                                      [this](const RunSummary& s) { NoteDone(s); });
                                player.Run();
                                finished->store(true);
                              })});
    tsan::Release(reactor);  // what this handler did (ctx included) comes before OnDone
    return reactor;
  }

  std::optional<RunSummary> WaitForScenarioDone(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    // The conditions are tested again after every wake-up, spurious ones included, against one
    // fixed end time. After a timeout the lock is held again, so a run that finished at the last
    // moment is still returned.
    while (!first_done_.has_value() && !stopping_) {
      if (done_cv_.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
    }
    return first_done_;
  }

  void Stop() {
    std::vector<Player> players;
    {
      MutexLock lock(mu_);
      // Only the first caller gets past this flag; a later call, such as the destructor's after an
      // explicit Stop, returns at once.
      if (stopping_) return;
      stopping_ = true;
      players.swap(players_);
    }
    done_cv_.notify_all();
    for (auto& p : players) p.stream->Abandon();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());  // cancels the open streams
    // Joined without holding mu_, because a player that is just finishing still needs that mutex
    // in NoteDone.
    for (auto& p : players) p.thread.join();
    if (server_) server_->Wait();
  }

 private:
  class Service final : public gateway::Gateway::CallbackService {
   public:
    explicit Service(Impl* impl) : impl_(impl) {}

    grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
        grpc::CallbackServerContext* ctx) override {
      return impl_->OpenStream(ctx);
    }

    grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                              const gateway::Update* req, api::Ack* resp) override {
      // Logged before the reply is finished, so once the agent sees SUCCESS its report can already
      // satisfy a scenario's wait.
      impl_->Report(FormatUpdate(*req));
      return Success(ctx, resp);
    }

    grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx,
                                                 const gateway::ActionResponse* req,
                                                 api::Ack* resp) override {
      impl_->Report(FormatActionResponse(*req));
      return Success(ctx, resp);
    }

    grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx,
                                               const gateway::Trigger* req,
                                               api::Ack* resp) override {
      impl_->Report(FormatTrigger(*req));
      return Success(ctx, resp);
    }

    grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
        grpc::CallbackServerContext*, const gateway::CommandRequest* req) override {
      // Command requests go to the sink only; they add nothing to the log, so no player can wait
      // for one.
      impl_->Emit(FormatCommandRequest(*req, true));
      return new EmptyCommandStream();
    }

    grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                      const gateway::CommandRequest* req,
                                                      api::Ack* resp) override {
      impl_->Emit(FormatCommandRequest(*req, false));
      return Success(ctx, resp);
    }

   private:
    static grpc::ServerUnaryReactor* Success(grpc::CallbackServerContext* ctx, api::Ack* resp) {
      resp->set_status(api::SUCCESS);
      // The default reactor belongs to the call's context, so nothing here has to delete it.
      auto* reactor = ctx->DefaultReactor();
      reactor->Finish(grpc::Status::OK);
      return reactor;
    }

    Impl* impl_;
  };

  struct Player {
    std::shared_ptr<CommandStream> stream;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the player thread's last act
    std::thread thread;
  };

  void NoteDone(const RunSummary& s) {
    {
      MutexLock lock(mu_);
      // Later runs, for example after a reconnect, leave the first summary in place.
      if (!first_done_) first_done_ = s;
    }
    done_cv_.notify_all();
  }

  // Joins the players that have ended; their threads are about to return.
  void PruneLocked() TARNWELL_REQUIRES(mu_) {
    for (auto it = players_.begin(); it != players_.end();) {
      if (it->finished->load()) {
        // Joining under mu_ cannot deadlock: the flag is set after Run has returned, and the
        // thread takes no lock after that.
        it->thread.join();
        it = players_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Constant after Start.
  const Options options_;
  int port_ = 0;
  std::atomic<uint64_t> stream_ids_{0};
  ObservationLog log_;
  Service service_;  // declared before server_: it must outlive the server
  std::unique_ptr<grpc::Server> server_;

  Mutex mu_;
  std::condition_variable done_cv_;
  bool stopping_ TARNWELL_GUARDED_BY(mu_) = false;
  std::vector<Player> players_ TARNWELL_GUARDED_BY(mu_);
  std::optional<RunSummary> first_done_ TARNWELL_GUARDED_BY(mu_);
};

Result<std::unique_ptr<GatewaySimulator>> GatewaySimulator::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (Error err = impl->Start()) return {nullptr, err};
  return {std::unique_ptr<GatewaySimulator>(new GatewaySimulator(std::move(impl))), {}};
}

GatewaySimulator::GatewaySimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewaySimulator::~GatewaySimulator() { Stop(); }

int GatewaySimulator::Port() const { return impl_->Port(); }

std::optional<RunSummary> GatewaySimulator::WaitForScenarioDone(std::chrono::milliseconds timeout) {
  return impl_->WaitForScenarioDone(timeout);
}

void GatewaySimulator::Stop() { impl_->Stop(); }

}  // namespace tarnwell::gatewaysim
