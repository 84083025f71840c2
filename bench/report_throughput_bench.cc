// Report throughput: UpdatePropertyValue through the hub service against a bare loop of the
// same asynchronous unary calls written directly against the generated stub.
//
// A minimal gateway runs in a child process (forked before anything else starts), so the
// process CPU time measured here is the agent's alone. Both loops send the same Update (one
// READ delta whose value is a device document of 10 fields), with the same identity metadata,
// keeping at most kWindow calls in flight (each loop waits for the call it issued kWindow
// calls earlier before it issues the next). Per report: wall time (1 / throughput) and process
// CPU time. A summary line at the end compares the two.
//
//   ./bench/bench                       (all; the summary needs both benchmarks)
//   ./bench/bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                                       (medians of interleaved runs: steadier on a busy machine)

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "framework/encoding/updates/deltas.h"
#include "framework/kit/context.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/client.h"
#include "framework/rpc/gateway/client/dial.h"
#include "framework/timer/clock.h"
#include "gateway/gateway.grpc.pb.h"
#include "support/acking_gateway.h"
#include "support/noop_agent.h"

namespace {

using namespace tarnwell;
constexpr int kWindow = 128;  // calls in flight at most, in both loops
constexpr uint64_t kThingId = 42;

// ---- The gateway (child process) ----

[[noreturn]] void ServeGateway(int port_pipe) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto gateway = AckingGateway::Start();
  const int port = gateway ? gateway->Port() : 0;
  (void)!write(port_pipe, &port, sizeof port);
  char c;
  (void)!read(port_pipe, &c, 1);  // until the parent closes its end
  gateway.reset();
  _exit(0);
}

std::string gateway_address;

// ---- The payload ----

google::protobuf::Value Document() {
  google::protobuf::Value v;
  auto* f = v.mutable_struct_value()->mutable_fields();
  (*f)["temperature"].set_number_value(21.5);
  (*f)["pressure"].set_number_value(1013.25);
  (*f)["speed"].set_number_value(1480);
  (*f)["state"].set_string_value("RUN");
  (*f)["alarm"].set_bool_value(false);
  (*f)["counter"].set_number_value(123456);
  (*f)["program"].set_string_value("P-0042");
  (*f)["operator"].set_string_value("shift-b");
  (*f)["voltage"].set_number_value(398.7);
  (*f)["current"].set_number_value(12.25);
  return v;
}

settings::AgentConfig BenchConfig() {
  settings::AgentConfig c;
  c.id = "bench-agent";
  c.type = "osrik.tarnwell";
  c.token = "bench-token";
  c.gateway = gateway_address;
  return c;
}

// ---- The agent side through the hub service ----

class BenchAgent final : public tarnwell::testing::NoopAgent {
 public:
  Error Initialize(Context, std::shared_ptr<services::Service> service) override {
    promise_.set_value(std::move(service));
    return Error();
  }
  std::future<std::shared_ptr<services::Service>> Service() { return promise_.get_future(); }

 private:
  std::promise<std::shared_ptr<services::Service>> promise_;
};

void BM_HubServiceUpdatePropertyValue(benchmark::State& state) {
  auto agent = std::make_shared<BenchAgent>();
  auto service = agent->Service();
  const Context ctx = Context::WithCancel(Context::Background());
  client::ClientOptions options;
  options.create_logger = [](const settings::AgentConfig&) {};
  options.listen_for_signals = false;
  std::thread supervisor([&] { client::NewClient(BenchConfig(), options)->Run(agent, ctx); });
  auto svc = service.get();
  // The consumer is swapped in right after Initialize: a first answered report proves it.
  while (svc->UpdatePropertyValue(kThingId, {{"data", Document(), 0}})
             ->Wait(std::chrono::seconds(10))
             ->status() != api::SUCCESS) {
  }

  const google::protobuf::Value doc = Document();
  std::vector<ack::WaitTokenPtr> window(kWindow);
  size_t i = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    auto& slot = window[i++ % kWindow];
    if (slot && slot->Wait(std::chrono::seconds(30))->status() != api::SUCCESS) ++failed;
    std::vector<properties::ValueUpdate> updates;
    updates.push_back({"data", doc, 0});
    slot = svc->UpdatePropertyValue(kThingId, std::move(updates));
  }
  for (auto& slot : window) {
    if (slot && slot->Wait(std::chrono::seconds(30))->status() != api::SUCCESS) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  if (failed) state.SkipWithError("reports failed");
  ctx.Cancel();
  supervisor.join();
}

// ---- The bare loop against the generated stub ----

struct BareCall {
  grpc::ClientContext ctx;
  gateway::Update req;
  api::Ack resp;
};

void BM_BareStubSendValueUpdate(benchmark::State& state) {
  auto dialed = client::Dial(Context::Background(), gateway_address);
  if (dialed.err) {
    state.SkipWithError(dialed.err.Text().c_str());
    return;
  }
  auto stub = gateway::Gateway::NewStub(dialed.value);
  const client::Metadata md = client::AgentMetadata(BenchConfig());
  const google::protobuf::Value doc = Document();
  // Like the hub loop, wait for the call issued kWindow calls earlier before the next one.
  std::vector<std::atomic<bool>> done(kWindow);
  for (auto& d : done) d.store(true);
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> exited{0};  // callbacks that touch nothing of ours any more
  size_t i = 0;
  for (auto _ : state) {
    auto& slot = done[i++ % kWindow];
    slot.wait(false);
    slot.store(false);
    auto* call = new BareCall();
    client::AttachMetadata(&call->ctx, md);
    updates::FillTimedDelta(call->req.add_deltas(), kThingId, "data", timer::UnixMilli(),
                            gateway::Delta::READ, doc);
    stub->async()->SendValueUpdate(&call->ctx, &call->req, &call->resp,
                                   [call, &slot, &failed, &exited](grpc::Status st) {
                                     if (!st.ok() || call->resp.status() != api::SUCCESS)
                                       failed.fetch_add(1);
                                     delete call;
                                     slot.store(true);
                                     slot.notify_one();
                                     exited.fetch_add(1, std::memory_order_release);
                                   });
  }
  for (auto& d : done) d.wait(false);
  while (exited.load(std::memory_order_acquire) != static_cast<int64_t>(i))
    std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  if (failed.load()) state.SkipWithError("calls failed");
}

BENCHMARK(BM_BareStubSendValueUpdate)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubServiceUpdatePropertyValue)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the hub service's figures relative to the bare loop.
class ComparingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark; otherwise its one run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      results_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto bare = results_.find("BM_BareStubSendValueUpdate");
    auto hub = results_.find("BM_HubServiceUpdatePropertyValue");
    if (bare == results_.end() || hub == results_.end()) return;
    std::printf(
        "\nreports/s: bare loop %.0f, hub service %.0f (%.2fx)\n"
        "CPU per report: bare loop %.1f us, hub service %.1f us (%.2fx)\n",
        1e6 / bare->second.first, 1e6 / hub->second.first, bare->second.first / hub->second.first,
        bare->second.second, hub->second.second, hub->second.second / bare->second.second);
  }

 private:
  std::map<std::string, std::pair<double, double>> results_;  // real and CPU time per report, in us
};

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    ServeGateway(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port == 0) return 1;
  gateway_address = "127.0.0.1:" + std::to_string(port);

  benchmark::Initialize(&argc, argv);
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  close(fds[0]);  // the gateway stops
  waitpid(child, nullptr, 0);
  return 0;
}
