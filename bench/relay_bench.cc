// End-to-end relay: the real agent binary next to the floor bridge (bench/floor_bridge.cc), with
// the same load in the same run. One mosquitto process per device; the gateway runs in this
// process and acks every SendValueUpdate at once; documents of 200 bytes are published on
// "mn/data" at QoS 1 by plain MQTT connections of this process, each carrying its sequence number
// and its publish time (CLOCK_MONOTONIC, shared by all processes of the machine).
//
// Per relay and round: idle resident memory and CPU with every device connected; the drain rate
// (documents per second until all delivered; at most `window` documents per device are
// outstanding, so the relay is always busy); its CPU per relayed document (the relay process's
// own user + system time) and context switches per document; the publish-to-gateway latency at
// 2,000 documents/s (after a warm-up second at that rate); documents lost (published, not
// delivered). Rounds run both relays, one after the other, the agent first in odd rounds and the
// floor first in even ones; the summary shows the medians, their ratios agent/floor, and the
// median of each round's own ratio.
//
//   relay_bench <agent binary> <floor_bridge binary> [rounds] [devices] [window]
//
// RELAY_BENCH_DRAIN=<n>: documents per device in the drain (default 3000).
// RELAY_BENCH_RATE_SECONDS=<n>: the length of the run at 2,000 documents/s (default 5).
// RELAY_BENCH_QUEUED=1: the drain is of a backlog instead: the relay is stopped (SIGSTOP), every
// device's documents of the drain are published at once and queued by its broker (brokers of
// this bench's own with an unlimited queue per client: max_queued_messages 0), then the relay
// continues (SIGCONT) and the drain rate and CPU are measured until every document arrived or
// nothing arrived for 10 s; what never arrived is counted as lost.
// RELAY_BENCH_ACK_DELAY_MS=<ms>: the gateway answers each SendValueUpdate that long after it
// arrived (it counts the document on arrival, as always): a gateway whose answers lag behind, so
// that each relay holds about rate x delay calls in flight.
//
// RELAY_BENCH_TLS=<dir>: the agent reaches the gateway over TLS (the gateway serves
// <dir>/server.pem and server.key on a second port, the agent verifies it against <dir>/ca.pem;
// make the files with tests/support/make_test_certs.sh <dir>). The floor bridge stays on plaintext.
// RELAY_BENCH_TLS_BOTH=1: every round also runs each relay with TLS on both links ("agent+tls",
// "floor+tls"), on the same brokers and documents: the bench makes a CA and a server certificate
// (make_test_certs.sh, openssl) in a directory of its own, every broker (one of the bench's own,
// mosquitto's default queue) gets a second listener with TLS, the gateway a second port; the
// agent's things say "tls": true in their endpoint records and it verifies both sides against
// the CA (--gateway-ca-file, --device-ca-file), the floor bridge likewise (--tls-ca). The
// publishers stay on plain TCP. The summary adds the TLS runs' medians and TLS / plaintext.
//
// Stream loss: the gateway ends the agent's command stream (UNAVAILABLE); the agent closes its
// devices, opens a new stream, and the gateway declares and connects the devices again. Measured:
// the time from the end of the stream until every device has relayed a document published after
// it (documents are published every 5 ms to each device that has not).
//
//   relay_bench --recovery <agent binary> [devices] [rounds]
//
// A gateway that fails for a while: documents are published at a fixed rate (round-robin over
// the devices) for a fixed time while the gateway answers SendValueUpdate as the fault says
// during part of it, and at once before and after:
//   stuck       no answer; at the fault's end every held call is answered
//   slow        each call answered RELAY_BENCH_SLOW_MS (20000) after it arrived
//   overloaded  RESOURCE_EXHAUSTED at once (the document does not count as arrived)
//   none        no fault (the baseline)
// Other calls (action responses, thing states) are answered at once throughout. The agent's
// resident memory is read every second; at the end: idle, largest and RSS_AFTER seconds after the
// fault ended, documents published / arrived (distinct, duplicates) / lost, what the gateway
// refused or answered late, the brokers' $SYS/broker/publish/messages/ counters (dropped:
// what the broker's queue for a client could not keep), the agent's warnings and the sums of
// their "count" fields, and its metrics endpoint's report and document counters.
//
//   relay_bench --schedule stuck|slow|overloaded|none <agent binary> [devices (10)]
//
// RELAY_BENCH_RATE (documents/s, 500), RELAY_BENCH_SECONDS (publishing, 70),
// RELAY_BENCH_FAULT_AT and RELAY_BENCH_FAULT_S (the fault, seconds from the first document: 5
// and 60), RELAY_BENCH_AFTER_S (60), RELAY_BENCH_MAX_QUEUED (the brokers' max_queued_messages,
// 1000, mosquitto's default; 0: unlimited), RELAY_BENCH_AGENT_ARGS (more flags for the agent,
// split at spaces, e.g. "--persistent-sessions"), RELAY_BENCH_KEEP_LOG=1 (keep the agent's log
// and print its path), RELAY_BENCH_TRIM_PROBE=1 (at the end, the agent's RSS before and after
// gdb has called malloc_trim(0) in it: what the allocator kept free, not memory in use).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "framework/kit/mutex.h"
#include "spawn_quiet.h"
#include "support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using tarnwell::MosquittoBroker;
using tarnwell::Mutex;
using tarnwell::MutexLock;

constexpr uint64_t kFirstThing = 1000;
constexpr int kDocBytes = 200;
// Outstanding documents per device while draining (the last argument changes it): a document is
// outstanding until the gateway has received it (its answer may still be on the way). 15 keeps
// the 10 devices' 150 well below the agent's bound on reports in flight, past which relayed
// values wait for room; 500 stays below mosquitto's queue of 1000 per client.
int window = 15;  // NOLINT: set once from the command line
// Documents per device in the drain; RELAY_BENCH_DRAIN=<n> changes it (a thousand devices drain
// 3,000 each for minutes).
const int kDrainPerDevice = [] {
  const char* d = std::getenv("RELAY_BENCH_DRAIN");
  return d != nullptr && std::atoi(d) > 0 ? std::atoi(d) : 3000;
}();
constexpr int kRate = 2000;  // documents/s in the latency run
// Its length; RELAY_BENCH_RATE_SECONDS=<n> changes it (a longer run evens out a shared machine).
const int kRateSeconds = [] {
  const char* d = std::getenv("RELAY_BENCH_RATE_SECONDS");
  return d != nullptr && std::atoi(d) > 0 ? std::atoi(d) : 5;
}();
constexpr int kWarmUpSeconds = 1;  // at kRate before the latency run, not measured

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- What arrives at the gateway ----

class Tracker {
 public:
  explicit Tracker(int devices) : count_(size_t(devices)), devs_(count_) {}

  void Arrived(uint64_t thing, uint64_t seq, int64_t sent_ns, int64_t now_ns) {
    if (thing < kFirstThing || thing >= kFirstThing + count_) return;
    MutexLock lk(mtx_);
    Dev& d = devs_[thing - kFirstThing];
    if (seq >= d.seen.size()) d.seen.resize(std::max<size_t>(seq + 1, d.seen.size() * 2), 0);
    if (d.seen[seq]) {
      ++duplicates_;
      return;
    }
    d.seen[seq] = 1;
    ++d.received;
    last_arrival_ns_ = now_ns;
    if (record_latency_ && sent_ns >= latency_from_ns_) latencies_.push_back(now_ns - sent_ns);
    if (sent_ns > mark_ns_ && d.since_mark_ns == 0) d.since_mark_ns = now_ns;
  }

  // Documents of device i received so far.
  uint64_t Received(int i) {
    MutexLock lk(mtx_);
    return devs_[i].received;
  }
  uint64_t ReceivedTotal() {
    MutexLock lk(mtx_);
    uint64_t n = 0;
    for (auto& d : devs_) n += d.received;
    return n;
  }
  // Sequence numbers in [from, to) of device i not received.
  uint64_t Missing(int i, uint64_t from, uint64_t to) {
    MutexLock lk(mtx_);
    const auto& seen = devs_[i].seen;
    uint64_t n = 0;
    for (uint64_t s = from; s < to; ++s) n += (s >= seen.size() || !seen[s]);
    return n;
  }
  int64_t LastArrivalNs() {
    MutexLock lk(mtx_);
    return last_arrival_ns_;
  }
  uint64_t Duplicates() {
    MutexLock lk(mtx_);
    return duplicates_;
  }
  // Records the latency of documents published at or after from_ns, until StopLatency().
  void RecordLatencyFrom(int64_t from_ns) {
    MutexLock lk(mtx_);
    record_latency_ = true;
    latency_from_ns_ = from_ns;
    latencies_.clear();
  }
  void StopLatency() {
    MutexLock lk(mtx_);
    record_latency_ = false;
  }
  std::vector<int64_t> Latencies() {
    MutexLock lk(mtx_);
    return latencies_;
  }
  // From now on, remember each device's first arrival of a document published after mark_ns.
  void Mark(int64_t mark_ns) {
    MutexLock lk(mtx_);
    mark_ns_ = mark_ns;
    for (auto& d : devs_) d.since_mark_ns = 0;
  }
  int64_t ArrivedSinceMark(int i) {
    MutexLock lk(mtx_);
    return devs_[i].since_mark_ns;
  }

 private:
  struct Dev {
    std::vector<uint8_t> seen;
    uint64_t received = 0;
    int64_t since_mark_ns = 0;
  };
  const size_t count_;  // devices
  Mutex mtx_;
  std::vector<Dev> devs_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t duplicates_ TARNWELL_GUARDED_BY(mtx_) = 0;
  int64_t last_arrival_ns_ TARNWELL_GUARDED_BY(mtx_) = 0;
  bool record_latency_ TARNWELL_GUARDED_BY(mtx_) = false;
  int64_t latency_from_ns_ TARNWELL_GUARDED_BY(mtx_) = 0;
  std::vector<int64_t> latencies_ TARNWELL_GUARDED_BY(mtx_);
  int64_t mark_ns_ TARNWELL_GUARDED_BY(mtx_) = INT64_MAX;
};

// ---- The gateway: a scripted command stream and SendValueUpdate acked at once ----

class BenchGateway;

class CommandStream final : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  CommandStream(BenchGateway* gw, const std::vector<gateway::AgentCommand>& script);
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override { End(grpc::Status::CANCELLED); }
  void OnDone() override;
  void End(const grpc::Status& status) {
    MutexLock lk(mtx_);
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

 private:
  BenchGateway* gw_;
  api::Ack ack_;
  Mutex mtx_;
  std::deque<gateway::AgentCommand> queue_ TARNWELL_GUARDED_BY(mtx_);
  bool finished_ TARNWELL_GUARDED_BY(mtx_) = false;
};

// Answers calls at the time given with each, on a thread of its own; what is left is answered
// when it is destroyed. Counts the calls whose caller had given up (cancelled) by their answer.
class DelayedAnswers {
 public:
  DelayedAnswers() : thread_([this] { Run(); }) {}
  ~DelayedAnswers() {
    {
      MutexLock lk(mtx_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(grpc::CallbackServerContext* ctx, grpc::ServerUnaryReactor* reactor,
           std::chrono::steady_clock::time_point due) {
    MutexLock lk(mtx_);
    due_.emplace(due, std::make_pair(ctx, reactor));
    cv_.notify_all();
  }
  uint64_t Cancelled() {
    MutexLock lk(mtx_);
    return cancelled_;
  }
  size_t Waiting() {
    MutexLock lk(mtx_);
    return due_.size();
  }

 private:
  void Run() {
    MutexLock lk(mtx_);
    for (;;) {
      if (due_.empty()) {
        if (stop_) return;
        cv_.wait(lk.Native());
        continue;
      }
      if (!stop_ && std::chrono::steady_clock::now() < due_.begin()->first) {
        cv_.wait_until(lk.Native(), due_.begin()->first);
        continue;
      }
      auto [ctx, r] = due_.begin()->second;
      due_.erase(due_.begin());
      if (ctx->IsCancelled()) ++cancelled_;
      r->Finish(grpc::Status::OK);
    }
  }

  Mutex mtx_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<grpc::CallbackServerContext*, grpc::ServerUnaryReactor*>>
      due_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t cancelled_ TARNWELL_GUARDED_BY(mtx_) = 0;
  bool stop_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::thread thread_;
};

// How the gateway answers SendValueUpdate while a fault lasts (--schedule); before and after it,
// at once (or RELAY_BENCH_ACK_DELAY_MS late).
enum class Fault {
  kNone,
  kStuck,       // no answer until the fault ends, then every held call is answered
  kSlow,        // each call answered a fixed time after it arrived (also past the fault's end)
  kOverloaded,  // RESOURCE_EXHAUSTED at once; the document does not count as arrived
};

std::chrono::steady_clock::time_point SteadyAt(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

class BenchGateway final : public gateway::Gateway::CallbackService {
 public:
  BenchGateway(Tracker* tracker, std::vector<gateway::AgentCommand> script)
      : tracker_(tracker), script_(std::move(script)) {
    if (const char* d = std::getenv("RELAY_BENCH_ACK_DELAY_MS"); d && std::atoi(d) > 0)
      ack_delay_ = std::chrono::milliseconds(std::atoi(d));
  }

  // The commands of the streams opened from now on.
  void SetScript(std::vector<gateway::AgentCommand> script) {
    MutexLock lk(mtx_);
    script_ = std::move(script);
  }
  // From from_ns to to_ns (CLOCK_MONOTONIC), SendValueUpdate is answered as `fault` says; slow:
  // each call `slow` after it arrived.
  void SetFault(Fault fault, int64_t from_ns, int64_t to_ns, std::chrono::milliseconds slow) {
    MutexLock lk(mtx_);
    fault_ = fault;
    fault_from_ns_ = from_ns;
    fault_to_ns_ = to_ns;
    slow_ = slow;
  }
  uint64_t Refused() {
    MutexLock lk(mtx_);
    return refused_;
  }
  uint64_t AnsweredLate() {
    MutexLock lk(mtx_);
    return answered_late_;
  }
  // Calls answered late whose caller had cancelled them by then (the report deadline).
  uint64_t CancelledLate() { return delayed_.Cancelled(); }
  size_t Waiting() { return delayed_.Waiting(); }

  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext*) override {
    std::vector<gateway::AgentCommand> script;
    {
      MutexLock lk(mtx_);
      script = script_;
    }
    auto s = std::make_unique<CommandStream>(this, script);
    CommandStream* raw = s.get();
    MutexLock lk(mtx_);
    streams_.push_back(std::move(s));  // freed with the gateway: never used after it is freed
    current_ = raw;
    ++opened_;
    cv_.notify_all();
    return raw;
  }

  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                            const gateway::Update* req, api::Ack* resp) override {
    const int64_t now = NowNs();
    Fault fault = Fault::kNone;
    std::chrono::steady_clock::time_point due;
    {
      MutexLock lk(mtx_);
      if (now >= fault_from_ns_ && now < fault_to_ns_) fault = fault_;
      if (fault == Fault::kOverloaded) {
        ++refused_;
      } else if (fault == Fault::kStuck) {
        due = SteadyAt(fault_to_ns_);
      } else if (fault == Fault::kSlow) {
        due = SteadyAt(now) + slow_;
      } else if (ack_delay_.count() > 0) {
        due = SteadyAt(now) + ack_delay_;
      }
      if (fault == Fault::kStuck || fault == Fault::kSlow) ++answered_late_;
    }
    if (fault == Fault::kOverloaded) {
      auto* reactor = ctx->DefaultReactor();
      reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "gateway overloaded"));
      return reactor;
    }
    for (const auto& delta : req->deltas()) {
      api::ValueUpdated updated;
      if (!updated.ParseFromString(delta.value())) continue;
      const auto& f = updated.value().struct_value().fields();
      auto seq = f.find("seq");
      auto t = f.find("t");
      if (seq == f.end() || t == f.end()) continue;
      tracker_->Arrived(delta.id().thingid(), uint64_t(seq->second.number_value()),
                        int64_t(t->second.number_value()), now);
    }
    if (due != std::chrono::steady_clock::time_point{}) {
      resp->set_status(api::SUCCESS);
      auto* reactor = ctx->DefaultReactor();
      delayed_.Add(ctx, reactor, due);
      return reactor;
    }
    return Acked(ctx, resp);
  }

  // The rest of what an agent reports (action results, thing states) is acked and not looked at.
  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx,
                                               const gateway::ActionResponse*,
                                               api::Ack* resp) override {
    return Acked(ctx, resp);
  }
  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx,
                                             const gateway::Trigger*, api::Ack* resp) override {
    return Acked(ctx, resp);
  }
  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                    const gateway::CommandRequest*,
                                                    api::Ack* resp) override {
    return Acked(ctx, resp);
  }

  void AckReceived() {
    MutexLock lk(mtx_);
    ++acks_;
    cv_.notify_all();
  }
  void StreamDone(CommandStream* s) {
    MutexLock lk(mtx_);
    if (current_ == s) current_ = nullptr;
  }
  // Until n streams were opened and the current one has received `acks` Acks in all.
  bool WaitForAcks(int streams, uint64_t acks, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lk(mtx_);
    while (opened_ < streams || acks_ < acks) {
      if (cv_.wait_until(lk.Native(), deadline) == std::cv_status::timeout)
        return opened_ >= streams && acks_ >= acks;
    }
    return true;
  }
  uint64_t Acks() {
    MutexLock lk(mtx_);
    return acks_;
  }
  int Opened() {
    MutexLock lk(mtx_);
    return opened_;
  }
  // Ends the current command stream from the gateway's side.
  bool EndStream(const grpc::Status& status) {
    CommandStream* s;
    {
      MutexLock lk(mtx_);
      s = current_;
    }
    if (s == nullptr) return false;
    s->End(status);
    return true;
  }

 private:
  static grpc::ServerUnaryReactor* Acked(grpc::CallbackServerContext* ctx, api::Ack* resp) {
    resp->set_status(api::SUCCESS);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  Tracker* tracker_;
  std::chrono::milliseconds ack_delay_{0};  // RELAY_BENCH_ACK_DELAY_MS
  DelayedAnswers delayed_;
  Mutex mtx_;
  std::condition_variable cv_;
  std::vector<gateway::AgentCommand> script_ TARNWELL_GUARDED_BY(mtx_);
  Fault fault_ TARNWELL_GUARDED_BY(mtx_) = Fault::kNone;
  int64_t fault_from_ns_ TARNWELL_GUARDED_BY(mtx_) = INT64_MAX;
  int64_t fault_to_ns_ TARNWELL_GUARDED_BY(mtx_) = INT64_MAX;
  std::chrono::milliseconds slow_ TARNWELL_GUARDED_BY(mtx_){0};
  uint64_t refused_ TARNWELL_GUARDED_BY(mtx_) = 0;
  uint64_t answered_late_ TARNWELL_GUARDED_BY(mtx_) = 0;
  std::vector<std::unique_ptr<CommandStream>> streams_ TARNWELL_GUARDED_BY(mtx_);
  CommandStream* current_ TARNWELL_GUARDED_BY(mtx_) = nullptr;
  int opened_ TARNWELL_GUARDED_BY(mtx_) = 0;
  uint64_t acks_ TARNWELL_GUARDED_BY(mtx_) = 0;
};

CommandStream::CommandStream(BenchGateway* gw, const std::vector<gateway::AgentCommand>& script)
    : gw_(gw), queue_(script.begin(), script.end()) {
  StartRead(&ack_);
  MutexLock lk(mtx_);
  if (!queue_.empty()) StartWrite(&queue_.front());
}
void CommandStream::OnReadDone(bool ok) {
  if (!ok) {
    End(grpc::Status::OK);
    return;
  }
  gw_->AckReceived();
  StartRead(&ack_);
}
void CommandStream::OnWriteDone(bool ok) {
  MutexLock lk(mtx_);
  queue_.pop_front();
  if (ok && !finished_ && !queue_.empty()) StartWrite(&queue_.front());
}
void CommandStream::OnDone() { gw_->StreamDone(this); }

// The commands that declare and connect n devices, one broker port each (with tls, the things'
// endpoint records say "tls": true).
std::vector<gateway::AgentCommand> Script(const std::vector<int>& ports, bool tls = false) {
  std::vector<gateway::AgentCommand> out;
  for (size_t i = 0; i < ports.size(); ++i) {
    const uint64_t id = kFirstThing + i;
    gateway::AgentCommand thing;
    thing.mutable_thing()->mutable_id()->set_thingid(id);
    out.push_back(thing);
    gateway::AgentCommand config;
    config.mutable_config()->mutable_id()->set_thingid(id);
    auto& f = *config.mutable_config()->mutable_value()->mutable_fields();
    auto& ep = *f["endpoint"].mutable_struct_value()->mutable_fields();
    ep["address"].set_string_value("127.0.0.1");
    ep["port"].set_number_value(ports[i]);
    if (tls) ep["tls"].set_bool_value(true);
    f["sdkVersion"].set_string_value("2.1");
    out.push_back(config);
    gateway::AgentCommand prop;
    prop.mutable_property()->mutable_id()->set_thingid(id);
    prop.mutable_property()->mutable_id()->set_name("data");
    out.push_back(prop);
  }
  gateway::AgentCommand ready;
  ready.mutable_communicationstatus()->set_status(gateway::ComState::READY);
  out.push_back(ready);
  for (size_t i = 0; i < ports.size(); ++i) {
    gateway::AgentCommand c;
    c.mutable_action()->mutable_id()->set_thingid(kFirstThing + i);
    c.mutable_action()->mutable_id()->set_name("connect");
    c.mutable_action()->mutable_request()->set_action_id("c" + std::to_string(i));
    out.push_back(c);
  }
  return out;
}

// ---- Publishing: one plain MQTT 3.1.1 connection per broker ----

void PutVarint(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(char(b));
  } while (n > 0);
}

class Publisher {
 public:
  // Connects to 127.0.0.1:port; fd < 0 on failure.
  explicit Publisher(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    const std::string id = "pub-" + std::to_string(getpid()) + "-" + std::to_string(port);
    std::string body;
    body += std::string("\0\4MQTT\4\2\0\x3c", 10);  // protocol 3.1.1, clean session, 60 s
    body.push_back(char(id.size() >> 8));
    body.push_back(char(id.size() & 0xff));
    body += id;
    std::string pkt(1, '\x10');
    PutVarint(pkt, body.size());
    pkt += body;
    char connack[4];
    if (!WriteAll(pkt) || recv(fd_, connack, 4, MSG_WAITALL) != 4 || connack[3] != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Publisher() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Publishes documents seq, seq+1, ... (count of them) at QoS 1, stamped with the time now.
  bool Publish(uint64_t seq, int count) {
    std::string buf;
    buf.reserve(size_t(count) * (kDocBytes + 16));
    for (int k = 0; k < count; ++k) {
      const std::string doc = Document(seq + uint64_t(k), NowNs());
      std::string pkt(1, '\x32');
      PutVarint(pkt, 2 + 7 + 2 + doc.size());
      pkt += std::string("\0\7mn/data", 9);
      if (++packet_id_ == 0) packet_id_ = 1;
      pkt.push_back(char(packet_id_ >> 8));
      pkt.push_back(char(packet_id_ & 0xff));
      pkt += doc;
      buf += pkt;
    }
    DrainAcks();
    return WriteAll(buf);
  }

  // Reads the broker's PUBACKs so that they never fill the socket.
  void DrainAcks() {
    char scratch[4096];
    while (recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
  }

  static std::string Document(uint64_t seq, int64_t t) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"seq\":%llu,\"t\":%lld,", (unsigned long long)seq,
                  (long long)t);
    std::string doc = head;
    doc +=
        "\"temperature\":21.5,\"pressure\":1013.25,\"speed\":1480,\"state\":\"RUN\","
        "\"alarm\":false,\"counter\":123456,\"program\":\"P-0042\",\"voltage\":398.7,"
        "\"pad\":\"";
    const size_t tail = 2;  // "}
    if (doc.size() + tail < size_t(kDocBytes)) doc.append(kDocBytes - tail - doc.size(), 'x');
    doc += "\"}";
    return doc;
  }

 private:
  bool WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  uint16_t packet_id_ = 0;
};

// ---- Processes ----

struct ProcSample {
  double cpu_s = 0;  // user + system
  long rss_kib = 0;
  long threads = 0;
  long switches = 0;  // context switches of its live threads, voluntary and not
};

ProcSample Sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  if (close_paren != std::string::npos) {
    std::vector<std::string> f;
    std::string tok;
    for (size_t i = close_paren + 2; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ' ') {
        f.push_back(tok);
        tok.clear();
      } else {
        tok.push_back(line[i]);
      }
    }
    // f[0] is field 3 (state): utime is field 14, stime 15, num_threads 20.
    if (f.size() > 17) {
      const double tick = double(sysconf(_SC_CLK_TCK));
      s.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
      s.threads = std::stol(f[17]);
    }
  }
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream ts(task.path() / "status");
    std::string k;
    while (ts >> k) {
      long v = 0;
      if (k == "voluntary_ctxt_switches:" || k == "nonvoluntary_ctxt_switches:") {
        ts >> v;
        s.switches += v;
      }
      ts.ignore(1 << 12, '\n');
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> s.rss_kib;
    status.ignore(1 << 12, '\n');
  }
  return s;
}

// RELAY_BENCH_LOG=1 keeps the relay's own output (its log) on this terminal.
pid_t Spawn(const std::string& binary, std::vector<std::string> args) {
  return tarnwell::bench::SpawnQuiet(binary, std::move(args), getenv("RELAY_BENCH_LOG") != nullptr);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// ---- Brokers of the bench's own (RELAY_BENCH_QUEUED, TLS on both sides, --schedule) ----

bool QueuedDrain() { return std::getenv("RELAY_BENCH_QUEUED") != nullptr; }

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts binary with args, its standard output and error to /dev/null (mosquitto warns on
// standard error that it runs as root); -1 if it could not be started.
pid_t SpawnSilent(const std::string& binary, std::vector<std::string> args) {
  return tarnwell::bench::Spawn(binary, std::move(args), {"/dev/null", false, true});
}

// One mosquitto on 127.0.0.1 with a configuration of this bench's own: the queue per client
// (max_queued_messages: 0 is unlimited, -1 leaves mosquitto's default of 1,000, past which it
// drops QoS 1 messages for that client and counts them in $SYS/broker/publish/messages/dropped),
// $SYS published every second, and optionally a second listener on TLS with the bench's
// certificates (<certs>/ca.pem, server.pem, server.key).
class QueueBroker {
 public:
  static std::unique_ptr<QueueBroker> Start(int max_queued, const std::string& certs = "") {
    auto b = std::unique_ptr<QueueBroker>(new QueueBroker);
    char tmpl[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    b->dir_ = tmpl;
    for (int attempt = 0; attempt < 5; ++attempt) {
      b->port_ = FreePort();
      b->tls_port_ = certs.empty() ? 0 : FreePort();
      if (b->port_ <= 0 || b->tls_port_ < 0) return nullptr;
      {
        std::ofstream conf(b->dir_ + "/mosquitto.conf", std::ios::trunc);
        // Started as root, mosquitto would become the user "mosquitto", who cannot read the
        // bench's private directories.
        if (!certs.empty() && geteuid() == 0) conf << "user root\n";
        conf << "allow_anonymous true\npersistence false\nlog_dest none\nsys_interval 1\n";
        if (max_queued >= 0) conf << "max_queued_messages " << max_queued << "\n";
        conf << "listener " << b->port_ << " 127.0.0.1\n";
        if (!certs.empty())
          conf << "listener " << b->tls_port_ << " 127.0.0.1\ncafile " << certs
               << "/ca.pem\ncertfile " << certs << "/server.pem\nkeyfile " << certs
               << "/server.key\n";
      }
      b->pid_ = SpawnSilent("/usr/sbin/mosquitto", {"-c", b->dir_ + "/mosquitto.conf"});
      if (b->pid_ < 0) return nullptr;
      for (int k = 0; k < 500; ++k) {  // until it accepts connections (at most 5 s)
        if (CanConnect(b->port_) && (b->tls_port_ == 0 || CanConnect(b->tls_port_))) return b;
        int status = 0;
        if (waitpid(b->pid_, &status, WNOHANG) == b->pid_) break;  // the port was taken
        std::this_thread::sleep_for(10ms);
      }
      b->Stop();
    }
    return nullptr;
  }
  ~QueueBroker() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  pid_t Pid() const { return pid_; }

 private:
  QueueBroker() = default;
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static bool CanConnect(int port) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

// ---- One relay under load ----

struct Figures {
  bool ok = false;
  std::string failure;
  long idle_rss_kib = 0;
  long idle_threads = 0;
  double idle_cpu_pct = 0;  // of one core, over 5 s
  double drain_per_s = 0;
  double drain_cpu_us = 0;    // per document
  double drain_switches = 0;  // context switches per document
  double rate_cpu_us = 0;     // per document at kRate
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  uint64_t lost = 0;
};

// RELAY_BENCH_SMAPS=<dir>: the memory map of each relay when its idle memory is read, as
// <dir>/<pid>.smaps (/proc/<pid>/smaps), followed by one "thread <name>" line per thread.
void KeepMemoryMap(pid_t pid, const std::string& dir) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/smaps");
  std::ofstream out(dir + "/" + std::to_string(pid) + ".smaps");
  out << in.rdbuf();
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out << "thread " << name << "\n";
  }
}

class Bench {
 public:
  Bench(int devices, Tracker* tracker)
      : n_(devices), tracker_(tracker), next_seq_(devices, 1), first_(devices, 1) {}

  bool Connect(const std::vector<int>& ports) {
    for (int p : ports) {
      pubs_.push_back(std::make_unique<Publisher>(p));
      if (!pubs_.back()->Ok()) return false;
    }
    return true;
  }

  // Publishes one document to every device that has not delivered one since `since`, every
  // 100 ms, until all have (the relay has subscribed everywhere).
  bool WaitUntilRelaying(std::chrono::seconds timeout) {
    const int64_t since = NowNs();
    tracker_->Mark(since - 1);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (int i = 0; i < n_; ++i) {
        if (tracker_->ArrivedSinceMark(i) != 0) continue;
        all = false;
        pubs_[i]->Publish(next_seq_[i]++, 1);
      }
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until every document published so far has arrived, or nothing arrives for `quiet`.
  void Settle(std::chrono::seconds quiet) {
    uint64_t last = tracker_->ReceivedTotal();
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      bool all = true;
      for (int i = 0; i < n_; ++i) all = all && tracker_->Missing(i, first_[i], next_seq_[i]) == 0;
      if (all) return;
      std::this_thread::sleep_for(5ms);
      const uint64_t now = tracker_->ReceivedTotal();
      if (now != last) {
        last = now;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > quiet) {
        return;
      }
    }
  }

  uint64_t Lost() {
    uint64_t lost = 0;
    for (int i = 0; i < n_; ++i) lost += tracker_->Missing(i, first_[i], next_seq_[i]);
    return lost;
  }

  void BeginCount() { first_ = next_seq_; }

  // Publishes `rate` documents/s, round-robin over the devices, for `seconds`; each second, calls
  // tick(seconds since the start) on this thread. Counted from the first of them on (BeginCount).
  void PublishAtRate(int rate, int seconds, const std::function<void(int)>& tick) {
    BeginCount();
    const int64_t total = int64_t(rate) * seconds;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < total; ++k) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(k * 1000000000 / rate));
      if (k % rate == 0) tick(int(k / rate));
      const int i = int(k % n_);
      pubs_[i]->Publish(next_seq_[i]++, 1);
    }
  }
  // Documents published since BeginCount, and of them the ones that arrived at least once.
  uint64_t Published() {
    uint64_t n = 0;
    for (int i = 0; i < n_; ++i) n += next_seq_[i] - first_[i];
    return n;
  }
  // Reads the brokers' PUBACKs (a long run would fill the sockets otherwise).
  void DrainAcks() {
    for (auto& p : pubs_) p->DrainAcks();
  }

  // Runs the measurements on a relay that is up (pid: its process).
  Figures Measure(pid_t pid) {
    Figures fig;
    std::this_thread::sleep_for(3s);  // start-up work settles
    ProcSample a = Sample(pid);
    std::this_thread::sleep_for(5s);
    ProcSample b = Sample(pid);
    fig.idle_rss_kib = b.rss_kib;
    if (const char* dir = std::getenv("RELAY_BENCH_SMAPS")) KeepMemoryMap(pid, dir);
    fig.idle_threads = b.threads;
    fig.idle_cpu_pct = 100.0 * (b.cpu_s - a.cpu_s) / 5.0;

    // Drain: keep window documents outstanding per device until kDrainPerDevice each.
    BeginCount();
    std::vector<uint64_t> base(n_);
    for (int i = 0; i < n_; ++i) base[i] = tracker_->Received(i);
    ProcSample c0 = Sample(pid);
    int64_t t0 = NowNs();
    auto idle_since = std::chrono::steady_clock::now();
    if (QueuedDrain()) {
      // The backlog: queued by the brokers while the relay is stopped, then drained.
      kill(pid, SIGSTOP);
      for (int i = 0; i < n_; ++i) {
        for (int sent = 0; sent < kDrainPerDevice; sent += 100) {
          const int batch = std::min(100, kDrainPerDevice - sent);
          pubs_[i]->Publish(next_seq_[i], batch);
          next_seq_[i] += uint64_t(batch);
        }
      }
      std::this_thread::sleep_for(500ms);  // the brokers have queued what they received
      for (auto& p : pubs_) p->DrainAcks();
      c0 = Sample(pid);
      t0 = NowNs();
      kill(pid, SIGCONT);
    }
    for (; !QueuedDrain();) {
      bool done = true, sent = false;
      for (int i = 0; i < n_; ++i) {
        const uint64_t published = next_seq_[i] - first_[i];
        if (published >= uint64_t(kDrainPerDevice)) continue;
        done = false;
        const uint64_t outstanding = published - (tracker_->Received(i) - base[i]);
        if (outstanding >= uint64_t(window)) continue;
        const int k = int(std::min<uint64_t>(window - outstanding, kDrainPerDevice - published));
        const int batch = std::min(k, 100);
        pubs_[i]->Publish(next_seq_[i], batch);
        next_seq_[i] += uint64_t(batch);
        sent = true;
      }
      if (done) break;
      if (sent) {
        idle_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - idle_since > 10s) {
        break;  // documents are missing: counted as lost below
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    Settle(10s);
    const int64_t t1 = tracker_->LastArrivalNs();
    const ProcSample c1 = Sample(pid);
    double docs = 0;  // delivered
    for (int i = 0; i < n_; ++i) docs += double(tracker_->Received(i) - base[i]);
    fig.lost += Lost();
    fig.drain_per_s = docs / (double(t1 - t0) / 1e9);
    fig.drain_cpu_us = (c1.cpu_s - c0.cpu_s) * 1e6 / docs;
    fig.drain_switches = double(c1.switches - c0.switches) / docs;

    // Latency at kRate documents/s, spread round-robin over the devices. The first second at
    // that rate is a warm-up and not measured: in both relays the first documents after the
    // drain and the pause waited about 100 ms once, all of them together and before they
    // reached the relay's MQTT message callback (not the relay's doing; what holds them was
    // not found, and it did not happen when the run followed the drain at once or after 3 s),
    // and that one stall, not the relay, made the p99.
    std::this_thread::sleep_for(1s);
    BeginCount();
    const int warm_up = kRate * kWarmUpSeconds;
    const int total = kRate * kRateSeconds;
    ProcSample r0;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < warm_up + total; ++k) {
      if (k == warm_up) {
        tracker_->RecordLatencyFrom(NowNs());
        r0 = Sample(pid);
      }
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(int64_t(k) * 1000000000 / kRate));
      const int i = k % n_;
      pubs_[i]->Publish(next_seq_[i]++, 1);
    }
    Settle(10s);
    const ProcSample r1 = Sample(pid);
    tracker_->StopLatency();
    fig.lost += Lost();
    fig.rate_cpu_us = (r1.cpu_s - r0.cpu_s) * 1e6 / total;
    auto lat = tracker_->Latencies();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      fig.p50_ms = double(lat[lat.size() / 2]) / 1e6;
      fig.p99_ms = double(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e6;
      fig.max_ms = double(lat.back()) / 1e6;
    }
    fig.ok = true;
    return fig;
  }

  // Stream loss: once `reopened` says the agent has opened its new command stream, publishes
  // every 5 ms to each device that has not relayed a document published since then until all
  // have; returns the seconds from mark (the end of the old stream) to the last device's first
  // one. Documents published earlier do not count: the devices of the old stream may still relay
  // a few before the agent has noticed its end.
  double RecoverySeconds(int64_t mark, std::chrono::seconds timeout,
                         const std::function<bool()>& reopened) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!reopened()) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(1ms);
    }
    tracker_->Mark(NowNs());
    while (std::chrono::steady_clock::now() < end) {
      int64_t last = 0;
      bool all = true;
      for (int i = 0; i < n_; ++i) {
        const int64_t at = tracker_->ArrivedSinceMark(i);
        if (at != 0) {
          last = std::max(last, at);
          continue;
        }
        all = false;
        pubs_[i]->Publish(next_seq_[i]++, 1);
      }
      if (all) return double(last - mark) / 1e9;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  int n_;
  Tracker* tracker_;
  std::vector<std::unique_ptr<Publisher>> pubs_;
  std::vector<uint64_t> next_seq_;
  std::vector<uint64_t> first_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void PrintRow(const char* who, int round, const Figures& f) {
  if (!f.ok) {
    std::printf("%-9s %5d  failed: %s\n", who, round, f.failure.c_str());
    return;
  }
  std::printf("%-9s %5d %9.1f %8ld %8.2f %10.0f %9.1f %6.2f %9.1f %7.2f %7.2f %7.2f %5llu   %s\n",
              who, round, f.idle_rss_kib / 1024.0, f.idle_threads, f.idle_cpu_pct, f.drain_per_s,
              f.drain_cpu_us, f.drain_switches, f.rate_cpu_us, f.p50_ms, f.p99_ms, f.max_ms,
              (unsigned long long)f.lost, LoadAverage().c_str());
  std::fflush(stdout);
}

// RELAY_BENCH_TLS_BOTH=1: every round also runs both relays with TLS on both links.
bool TlsBoth() { return std::getenv("RELAY_BENCH_TLS_BOTH") != nullptr; }

// Certificates made by make_test_certs.sh in a directory of their own, removed at the end.
class BenchCerts {
 public:
  bool Make() {
    char tmpl[] = "/tmp/relay-bench-certs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const pid_t pid = tarnwell::bench::SpawnQuiet("/bin/sh", {TARNWELL_BENCH_CERTS_SCRIPT, dir_});
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
  ~BenchCerts() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

struct World {
  std::vector<std::unique_ptr<MosquittoBroker>> brokers;
  std::vector<int> ports;
  std::vector<int> tls_ports;  // RELAY_BENCH_TLS_BOTH: the brokers' TLS listeners
  std::unique_ptr<Tracker> tracker;
  std::unique_ptr<BenchGateway> gateway;
  std::unique_ptr<grpc::Server> server;
  std::string address;        // plaintext
  std::string agent_address;  // the agent's: the TLS port with RELAY_BENCH_TLS
  std::string tls_address;    // the gateway's TLS port, if it serves one
  std::string tls_ca;         // the CA file the agent verifies the gateway with; empty: plaintext
  std::unique_ptr<Bench> bench;
  BenchCerts certs;  // RELAY_BENCH_TLS_BOTH

  std::vector<std::unique_ptr<QueueBroker>> queue_brokers;  // brokers of the bench's own

  // max_queued: the brokers' queue per client when they are the bench's own (QueueBroker);
  // own: always those (otherwise only for RELAY_BENCH_QUEUED and RELAY_BENCH_TLS_BOTH).
  bool Start(int n, int max_queued = -1, bool own = false) {
    if (TlsBoth() && !certs.Make()) {
      std::cerr << "cannot make the certificates (openssl)\n";
      return false;
    }
    own = own || QueuedDrain() || TlsBoth();
    if (QueuedDrain()) max_queued = 0;
    for (int i = 0; i < n && own; ++i) {
      auto b = QueueBroker::Start(max_queued, certs.Dir());
      if (!b) {
        std::cerr << "broker " << i << ": cannot start mosquitto\n";
        return false;
      }
      ports.push_back(b->Port());
      tls_ports.push_back(b->TlsPort());
      queue_brokers.push_back(std::move(b));
    }
    for (int i = 0; i < n && !own; ++i) {
      auto b = MosquittoBroker::Start(MosquittoBroker::Log::kQuiet);
      if (b.err) {
        std::cerr << "broker " << i << ": " << b.err.Text() << "\n";
        return false;
      }
      ports.push_back(b.value->Port());
      brokers.push_back(std::move(b.value));
    }
    tracker = std::make_unique<Tracker>(n);
    gateway = std::make_unique<BenchGateway>(tracker.get(), Script(ports));
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    int tls_port = 0;
    const char* gateway_tls = std::getenv("RELAY_BENCH_TLS");
    const std::string tls_dir = TlsBoth() ? certs.Dir() : gateway_tls ? gateway_tls : "";
    if (!tls_dir.empty()) {
      auto read = [&](const char* name) {
        std::ifstream in(tls_dir + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({read("server.key"), read("server.pem")});
      builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &tls_port);
      tls_ca = tls_dir + "/ca.pem";
    }
    builder.RegisterService(gateway.get());
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    server = builder.BuildAndStart();
    if (!server || port == 0) return false;
    address = "127.0.0.1:" + std::to_string(port);
    if (tls_port != 0) tls_address = "127.0.0.1:" + std::to_string(tls_port);
    agent_address = gateway_tls != nullptr && !TlsBoth() ? tls_address : address;
    bench = std::make_unique<Bench>(n, tracker.get());
    return bench->Connect(ports);
  }
};

// The agent's command line: the gateway's address, with TLS when the bench serves it (tls: on
// both links, RELAY_BENCH_TLS_BOTH).
std::vector<std::string> AgentArgs(const World& w, bool tls = false) {
  std::vector<std::string> args{"--id", "1",         "--token",
                                "tok",  "--gateway", tls ? w.tls_address : w.agent_address};
  if (tls) {
    args.insert(args.end(),
                {"--gateway-tls", "--gateway-ca-file", w.tls_ca, "--device-ca-file", w.tls_ca});
  } else if (!w.tls_ca.empty() && !TlsBoth()) {
    args.insert(args.end(), {"--gateway-tls", "--gateway-ca-file", w.tls_ca});
  }
  return args;
}

Figures RunAgent(World& w, const std::string& binary, bool tls = false) {
  Figures f;
  w.gateway->SetScript(Script(tls ? w.tls_ports : w.ports, tls));
  const int streams = w.gateway->Opened() + 1;
  const uint64_t acks = w.gateway->Acks() + 1 + 4 * w.ports.size() + 1;
  pid_t pid = Spawn(binary, AgentArgs(w, tls));
  if (pid < 0) return f.failure = "cannot start the agent", f;
  if (!w.gateway->WaitForAcks(streams, acks, 120s))
    f.failure = "commands not acknowledged";
  else if (!w.bench->WaitUntilRelaying(60s))
    f.failure = "not relaying";
  else
    f = w.bench->Measure(pid);
  Stop(pid);
  return f;
}

Figures RunFloor(World& w, const std::string& binary, bool tls = false) {
  Figures f;
  std::vector<std::string> args;
  if (tls)
    args = {"--tls-ca", w.tls_ca, w.tls_address};
  else
    args = {w.address};
  for (size_t i = 0; i < w.ports.size(); ++i)
    args.push_back(std::to_string(kFirstThing + i) + ":" +
                   std::to_string(tls ? w.tls_ports[i] : w.ports[i]));
  pid_t pid = Spawn(binary, args);
  if (pid < 0) return f.failure = "cannot start the floor bridge", f;
  if (!w.bench->WaitUntilRelaying(60s))
    f.failure = "not relaying";
  else
    f = w.bench->Measure(pid);
  Stop(pid);
  return f;
}

double MedianOf(const std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const auto& f : runs)
    if (f.ok) v.push_back(f.*field);
  return Median(v);
}

double MedianRss(const std::vector<Figures>& runs) {
  std::vector<double> v;
  for (const auto& f : runs)
    if (f.ok) v.push_back(f.idle_rss_kib / 1024.0);
  return Median(v);
}

// The median of the rounds' own a/b (runs of one round ran side by side in time: this leaves out
// what the whole machine did from one round to the next).
double PairedRatio(const std::vector<Figures>& a, const std::vector<Figures>& b,
                   double Figures::*field) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i].ok && b[i].ok && b[i].*field > 0) v.push_back(a[i].*field / b[i].*field);
  return Median(v);
}

double PairedDiff(const std::vector<Figures>& a, const std::vector<Figures>& b,
                  double Figures::*field) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i].ok && b[i].ok) v.push_back(a[i].*field - b[i].*field);
  return Median(v);
}

// The medians of the agent's and the floor's runs side by side.
void PrintSummary(const char* title, const std::vector<Figures>& agent_runs,
                  const std::vector<Figures>& floor_runs, int rounds) {
  uint64_t lost_agent = 0, lost_floor = 0;
  for (const auto& f : agent_runs) lost_agent += f.lost;
  for (const auto& f : floor_runs) lost_floor += f.lost;
  const double a_drain = MedianOf(agent_runs, &Figures::drain_per_s);
  const double f_drain = MedianOf(floor_runs, &Figures::drain_per_s);
  const double a_cpu = MedianOf(agent_runs, &Figures::drain_cpu_us);
  const double f_cpu = MedianOf(floor_runs, &Figures::drain_cpu_us);
  const double a_rcpu = MedianOf(agent_runs, &Figures::rate_cpu_us);
  const double f_rcpu = MedianOf(floor_runs, &Figures::rate_cpu_us);
  const double a_p99 = MedianOf(agent_runs, &Figures::p99_ms);
  const double f_p99 = MedianOf(floor_runs, &Figures::p99_ms);
  const double a_cs = MedianOf(agent_runs, &Figures::drain_switches);
  const double f_cs = MedianOf(floor_runs, &Figures::drain_switches);
  std::printf("\n%smedians over %d rounds        agent      floor   agent/floor\n", title, rounds);
  std::printf("drain rate (documents/s)  %9.0f  %9.0f   %.2fx\n", a_drain, f_drain,
              a_drain / f_drain);
  std::printf("CPU per document, drain   %7.1f us %7.1f us   %.2fx\n", a_cpu, f_cpu, a_cpu / f_cpu);
  std::printf("context switches/document  %7.2f    %7.2f      %.2fx\n", a_cs, f_cs, a_cs / f_cs);
  std::printf("CPU per document, 2k/s    %7.1f us %7.1f us   %.2fx\n", a_rcpu, f_rcpu,
              a_rcpu / f_rcpu);
  std::printf("p99 latency at 2k/s       %7.2f ms %7.2f ms   %+.2f ms\n", a_p99, f_p99,
              a_p99 - f_p99);
  std::printf("idle RSS                  %7.1f MB %7.1f MB   %+.1f MB\n", MedianRss(agent_runs),
              MedianRss(floor_runs), MedianRss(agent_runs) - MedianRss(floor_runs));
  std::printf("idle CPU (%% of a core)    %8.2f   %8.2f\n",
              MedianOf(agent_runs, &Figures::idle_cpu_pct),
              MedianOf(floor_runs, &Figures::idle_cpu_pct));
  std::printf(
      "median of the rounds' own agent/floor: drain %.2fx, CPU per document %.2fx (2k/s %.2fx), "
      "context switches %.2fx, p99 %+.2f ms\n",
      PairedRatio(agent_runs, floor_runs, &Figures::drain_per_s),
      PairedRatio(agent_runs, floor_runs, &Figures::drain_cpu_us),
      PairedRatio(agent_runs, floor_runs, &Figures::rate_cpu_us),
      PairedRatio(agent_runs, floor_runs, &Figures::drain_switches),
      PairedDiff(agent_runs, floor_runs, &Figures::p99_ms));
  std::printf("documents lost            %9llu  %9llu\n", (unsigned long long)lost_agent,
              (unsigned long long)lost_floor);
}

int RelayMain(const std::string& agent, const std::string& floor, int rounds, int n) {
  World w;
  if (!w.Start(n)) return 1;
  std::printf(
      "%d devices, %d-byte documents on mn/data (QoS 1); drain: %d documents per device, "
      "%s; latency: %d documents/s for %d s after %d s of warm-up%s\n",
      n, kDocBytes, kDrainPerDevice,
      QueuedDrain() ? std::string("all queued by the brokers while the relay was stopped").c_str()
                    : ("at most " + std::to_string(window) + " outstanding each").c_str(),
      kRate, kRateSeconds, kWarmUpSeconds,
      TlsBoth() ? "; \"+tls\": TLS to the gateway and to every broker (same brokers, listeners "
                  "of their own)"
                : "");
  std::printf("%-9s %5s %9s %8s %8s %10s %9s %6s %9s %7s %7s %7s %5s   %s\n", "relay", "round",
              "idle MB", "threads", "idle %", "drain/s", "CPU us/d", "cs/d", "@2k us/d", "p50 ms",
              "p99 ms", "max ms", "lost", "load average");
  std::vector<Figures> agent_runs, floor_runs, agent_tls_runs, floor_tls_runs;
  struct Relay {
    const char* name;
    bool agent;
    bool tls;
    std::vector<Figures>* runs;
  };
  std::vector<Relay> relays{{"agent", true, false, &agent_runs},
                            {"floor", false, false, &floor_runs}};
  if (TlsBoth()) {
    relays.insert(relays.begin() + 1, {"agent+tls", true, true, &agent_tls_runs});
    relays.push_back({"floor+tls", false, true, &floor_tls_runs});
  }
  // The relay that goes first changes every round, so that neither always meets the state the
  // other left behind (brokers' queues, page cache, a load that rises or falls over the run).
  for (int r = 1; r <= rounds; ++r) {
    for (size_t k = 0; k < relays.size(); ++k) {
      const Relay& relay = relays[r % 2 ? k : relays.size() - 1 - k];
      relay.runs->push_back(relay.agent ? RunAgent(w, agent, relay.tls)
                                        : RunFloor(w, floor, relay.tls));
      PrintRow(relay.name, r, relay.runs->back());
    }
  }
  PrintSummary("", agent_runs, floor_runs, rounds);
  if (TlsBoth()) {
    PrintSummary("TLS on both links: ", agent_tls_runs, floor_tls_runs, rounds);
    std::printf(
        "\nTLS / plaintext, median of the rounds' own ratios   agent   floor\n"
        "CPU per document at 2k/s                         %6.2fx %6.2fx\n"
        "CPU per document, drain                          %6.2fx %6.2fx\n"
        "drain rate                                       %6.2fx %6.2fx\n"
        "idle RSS                                         %+5.1f MB %+5.1f MB\n",
        PairedRatio(agent_tls_runs, agent_runs, &Figures::rate_cpu_us),
        PairedRatio(floor_tls_runs, floor_runs, &Figures::rate_cpu_us),
        PairedRatio(agent_tls_runs, agent_runs, &Figures::drain_cpu_us),
        PairedRatio(floor_tls_runs, floor_runs, &Figures::drain_cpu_us),
        PairedRatio(agent_tls_runs, agent_runs, &Figures::drain_per_s),
        PairedRatio(floor_tls_runs, floor_runs, &Figures::drain_per_s),
        MedianRss(agent_tls_runs) - MedianRss(agent_runs),
        MedianRss(floor_tls_runs) - MedianRss(floor_runs));
  }
  std::printf("duplicates delivered      %9llu (all relays)\n",
              (unsigned long long)w.tracker->Duplicates());
  return 0;
}

// ---- Fixed rate under a gateway fault (--schedule) ----

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Starts binary with args, its standard output and error appended to the file at log_path.
pid_t SpawnLogged(const std::string& binary, std::vector<std::string> args,
                  const std::string& log_path) {
  return tarnwell::bench::Spawn(binary, std::move(args), {log_path, true, true});
}

// The body of GET <path> from 127.0.0.1:port (HTTP/1.0); empty on failure.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(fd);
    return "";
  }
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  const auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// Prometheus text: the sum of each series over its thing_id label (other labels kept), for the
// metrics whose names start with one of the prefixes.
std::map<std::string, double> SumMetrics(const std::string& text,
                                         const std::vector<std::string>& prefixes) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    std::string series = line.substr(0, space);
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return series.rfind(p, 0) == 0; }))
      continue;
    if (auto t = series.find("thing_id=\""); t != std::string::npos) {
      auto end = series.find('"', t + 10);
      auto cut_to = end + 1 < series.size() && series[end + 1] == ',' ? end + 2 : end + 1;
      auto cut_from = t;
      if (cut_to == end + 1 && t > 0 && series[t - 1] == ',') --cut_from;
      series.erase(cut_from, cut_to - cut_from);
      if (series.size() >= 2 && series.compare(series.size() - 2, 2, "{}") == 0)
        series.resize(series.size() - 2);
    }
    out[series] += std::atof(line.c_str() + space + 1);
  }
  return out;
}

// The brokers' $SYS values under $SYS/broker/publish/messages/ (received, sent, dropped), kept up
// to date from the start by an MQTT connection to each and a thread of its own: a client that
// subscribes to a broker that has been up for a minute or more may get no value at all (seen
// with mosquitto 2.0.11), and a value is published only when it changes.
class BrokerCounters {
 public:
  explicit BrokerCounters(const std::vector<int>& ports) : last_(ports.size()) {
    for (int port : ports) fds_.push_back(Subscribe(port));
    thread_ = std::thread([this] { Run(); });
  }
  ~BrokerCounters() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // The sums over the brokers; connected: brokers whose values came.
  std::map<std::string, long> Sums(int* connected) {
    MutexLock lk(mtx_);
    std::map<std::string, long> out;
    *connected = 0;
    for (const auto& m : last_) {
      *connected += !m.empty();
      for (const auto& [k, v] : m) out[k] += v;
    }
    return out;
  }

 private:
  static int Subscribe(int port) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return -1;
    const std::string id = "sys-" + std::to_string(getpid()) + "-" + std::to_string(port);
    std::string body = std::string("\0\4MQTT\4\2\0\x3c", 10);  // 3.1.1, clean session, 60 s
    body.push_back(char(id.size() >> 8));
    body.push_back(char(id.size() & 0xff));
    body += id;
    std::string pkt(1, '\x10');
    PutVarint(pkt, body.size());
    pkt += body;
    const std::string topic = "$SYS/broker/publish/messages/+";
    std::string sub("\0\1", 2);
    sub.push_back(char(topic.size() >> 8));
    sub.push_back(char(topic.size() & 0xff));
    sub += topic;
    sub.push_back('\0');  // QoS 0
    pkt += '\x82';
    PutVarint(pkt, sub.size());
    pkt += sub;
    if (send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) != ssize_t(pkt.size())) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    std::vector<std::string> in(fds_.size());
    auto last_ping = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      poll(p.data(), p.size(), 100);
      const bool ping = std::chrono::steady_clock::now() - last_ping > 20s;  // keep-alive 60 s
      if (ping) last_ping = std::chrono::steady_clock::now();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        if (ping) send(fds_[i], "\xc0\x00", 2, MSG_NOSIGNAL);  // PINGREQ
        if ((p[i].revents & POLLIN) == 0) continue;
        char buf[4096];
        const ssize_t n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) in[i].append(buf, size_t(n));
        Parse(i, in[i]);
      }
    }
  }

  // Takes the whole packets off the front of `in` (type byte, remaining length, body).
  void Parse(size_t broker, std::string& in) {
    for (;;) {
      size_t len = 0, pos = 1;
      int shift = 0;
      bool whole = false;
      while (pos < in.size() && pos < 5) {
        const uint8_t b = uint8_t(in[pos++]);
        len |= size_t(b & 0x7f) << shift;
        shift += 7;
        if ((b & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      if (!whole || in.size() < pos + len) return;
      if ((uint8_t(in[0]) >> 4) == 3 && len >= 2) {  // PUBLISH at QoS 0
        const size_t tlen = (size_t(uint8_t(in[pos])) << 8) | uint8_t(in[pos + 1]);
        const std::string name = in.substr(pos + 2, tlen);
        const std::string value = in.substr(pos + 2 + tlen, len - 2 - tlen);
        MutexLock lk(mtx_);
        last_[broker][name.substr(name.rfind('/') + 1)] = std::atol(value.c_str());
      }
      in.erase(0, pos + len);
    }
  }

  std::vector<int> fds_;
  Mutex mtx_;
  std::vector<std::map<std::string, long>> last_ TARNWELL_GUARDED_BY(mtx_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The agent's warnings and errors in its log: lines per message, and the sum of their "count"
// fields per message and "reason".
struct LogSummary {
  std::map<std::string, long> lines;
  std::map<std::string, long> counts;
};

LogSummary ReadAgentLog(const std::string& path) {
  LogSummary out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    if (f.size() < 3 || (f[1] != "warn" && f[1] != "error")) continue;
    ++out.lines[f[2]];
    if (f.size() < 4) continue;
    const std::string& fields = f[3];
    const auto c = fields.find("\"count\": ");
    if (c == std::string::npos) continue;
    std::string key = f[2];
    if (auto r = fields.find("\"reason\": \""); r != std::string::npos)
      key += " (" + fields.substr(r + 11, fields.find('"', r + 11) - r - 11) + ")";
    out.counts[key] += std::atol(fields.c_str() + c + 9);
  }
  return out;
}

// Publishes at a fixed rate for a fixed time while the gateway answers SendValueUpdate as the
// fault says for a while; samples the agent's resident memory every second; then counts what
// arrived, what the agent says it lost or had refused, and what the brokers dropped.
int ScheduleMain(const std::string& kind, const std::string& agent, int n) {
  Fault fault;
  if (kind == "stuck")
    fault = Fault::kStuck;
  else if (kind == "slow")
    fault = Fault::kSlow;
  else if (kind == "overloaded")
    fault = Fault::kOverloaded;
  else if (kind == "none")
    fault = Fault::kNone;
  else {
    std::cerr << "--schedule: stuck, slow, overloaded or none\n";
    return 2;
  }
  const int rate = EnvInt("RELAY_BENCH_RATE", 500);
  const int seconds = EnvInt("RELAY_BENCH_SECONDS", 70);
  const int fault_at = EnvInt("RELAY_BENCH_FAULT_AT", 5);
  const int fault_s = EnvInt("RELAY_BENCH_FAULT_S", 60);
  const int slow_ms = EnvInt("RELAY_BENCH_SLOW_MS", 20000);
  const int after_s = EnvInt("RELAY_BENCH_AFTER_S", 60);
  const int max_queued = EnvInt("RELAY_BENCH_MAX_QUEUED", 1000);
  std::vector<std::string> extra;
  if (const char* e = std::getenv("RELAY_BENCH_AGENT_ARGS")) {
    std::istringstream in(e);
    for (std::string a; in >> a;) extra.push_back(a);
  }

  World w;
  if (!w.Start(n, max_queued, true)) return 1;
  BrokerCounters broker_counters(w.ports);
  char log_tmpl[] = "/tmp/relay-bench-agent-XXXXXX";
  const int log_fd = mkstemp(log_tmpl);
  if (log_fd < 0) return 1;
  close(log_fd);
  const std::string log_path = log_tmpl;
  const int metrics_port = FreePort();
  std::vector<std::string> args = AgentArgs(w);
  args.insert(args.end(), {"--metrics-address", "127.0.0.1:" + std::to_string(metrics_port)});
  args.insert(args.end(), extra.begin(), extra.end());
  std::string command;
  for (const auto& a : args) command += " " + a;
  std::printf(
      "%d devices, one mosquitto each (max_queued_messages %d%s, persistence off), %d-byte "
      "documents on mn/data at QoS 1, %d documents/s for %d s; the gateway is %s from %d s to "
      "%d s%s; agent:%s\n",
      n, max_queued, max_queued == 0 ? ": unlimited" : "", kDocBytes, rate, seconds,
      fault == Fault::kStuck        ? "stuck (no answer, then all at once)"
      : fault == Fault::kSlow       ? "slow"
      : fault == Fault::kOverloaded ? "overloaded (RESOURCE_EXHAUSTED)"
                                    : "healthy",
      fault_at, fault_at + fault_s,
      fault == Fault::kSlow ? (" (each answer " + std::to_string(slow_ms) + " ms late)").c_str()
                            : "",
      command.c_str());
  std::fflush(stdout);

  const pid_t pid = SpawnLogged(agent, args, log_path);
  if (pid < 0) return 1;
  const uint64_t acks = 1 + 4 * uint64_t(n) + 1;
  if (!w.gateway->WaitForAcks(1, acks, 120s) || !w.bench->WaitUntilRelaying(60s)) {
    std::fprintf(stderr, "the agent did not start relaying (log: %s)\n", log_path.c_str());
    Stop(pid);
    return 1;
  }
  w.bench->Settle(10s);
  std::this_thread::sleep_for(3s);
  std::vector<long> idle;
  for (int k = 0; k < 5; ++k, std::this_thread::sleep_for(1s)) idle.push_back(Sample(pid).rss_kib);
  const long idle_rss = *std::max_element(idle.begin(), idle.end());

  // Every second from the start of publishing: resident memory, documents arrived, calls the
  // gateway holds.
  struct Point {
    int t;
    long rss_kib;
    uint64_t arrived;
    size_t held;
    int streams;
    long in_flight;  // report calls sent and not answered (the agent's metrics), -1: not read
  };
  const int64_t t0 = NowNs();
  const int64_t recovered_ns = t0 + int64_t(fault_at + fault_s) * 1000000000;
  w.gateway->SetFault(fault, t0 + int64_t(fault_at) * 1000000000, recovered_ns,
                      std::chrono::milliseconds(slow_ms));
  const int sample_until = std::max(seconds, fault_at + fault_s + after_s);
  std::vector<Point> points;
  Mutex points_mtx;
  std::thread sampler([&] {
    for (int t = 0; t <= sample_until; ++t) {
      std::this_thread::sleep_until(SteadyAt(t0 + int64_t(t) * 1000000000));
      const auto in_flight =
          SumMetrics(HttpGet(metrics_port, "/metrics"), {"tarnwell_gateway_calls_in_flight"});
      Point p{t,
              Sample(pid).rss_kib,
              w.tracker->ReceivedTotal(),
              w.gateway->Waiting(),
              w.gateway->Opened(),
              in_flight.empty() ? -1L : long(in_flight.begin()->second)};
      MutexLock lk(points_mtx);
      points.push_back(p);
    }
  });
  const uint64_t arrived_before = w.tracker->ReceivedTotal();
  w.bench->PublishAtRate(rate, seconds, [&](int) { w.bench->DrainAcks(); });
  sampler.join();
  w.bench->DrainAcks();
  w.bench->Settle(10s);
  std::this_thread::sleep_for(1500ms);  // the brokers' $SYS values are a second old at most

  const std::string metrics = HttpGet(metrics_port, "/metrics");
  // RELAY_BENCH_TRIM_PROBE=1: how much of the resident memory is free memory the allocator keeps
  // (glibc's malloc_trim(0), called in the agent by gdb), not memory in use.
  long before_trim = 0, after_trim = 0;
  std::string trim_result;  // what malloc_trim returned (1: memory was released)
  if (std::getenv("RELAY_BENCH_TRIM_PROBE") != nullptr) {
    before_trim = Sample(pid).rss_kib;
    const std::string gdb_log = log_path + ".gdb";
    const pid_t gdb = SpawnLogged(
        "/usr/bin/gdb", {"-p", std::to_string(pid), "-batch", "-ex", "call (int) malloc_trim(0)"},
        gdb_log);
    int status = 0;
    if (gdb > 0) waitpid(gdb, &status, 0);
    after_trim = Sample(pid).rss_kib;
    std::ifstream in(gdb_log);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("$1 = ", 0) == 0) trim_result = line.substr(5);
    std::remove(gdb_log.c_str());
  }
  int brokers_heard = 0;
  const std::map<std::string, long> broker_sum = broker_counters.Sums(&brokers_heard);
  Stop(pid);
  const LogSummary log = ReadAgentLog(log_path);

  std::printf(
      "%6s %9s %10s %10s %8s %10s %8s   (every 5 s from the first document on; published: as "
      "scheduled; held: calls the gateway has not answered yet; in flight: report calls the "
      "agent sent and has no answer for, from its metrics)\n",
      "t s", "RSS MB", "published", "arrived", "held", "in flight", "streams");
  long max_rss = 0;
  int max_at = 0;
  long rss_after = 0;
  for (const auto& p : points) {
    if (p.rss_kib > max_rss) max_rss = p.rss_kib, max_at = p.t;
    if (p.t == fault_at + fault_s + after_s) rss_after = p.rss_kib;
    if (p.t % 5 == 0)
      std::printf("%6d %9.1f %10lld %10llu %8zu %10ld %8d\n", p.t, p.rss_kib / 1024.0,
                  (long long)std::min<int64_t>(int64_t(p.t) * rate, int64_t(seconds) * rate),
                  (unsigned long long)(p.arrived - arrived_before), p.held, p.in_flight, p.streams);
  }
  const uint64_t published = w.bench->Published();
  const uint64_t lost = w.bench->Lost();
  std::printf(
      "idle RSS %.1f MB; largest %.1f MB (at %d s); %d s after the gateway recovered "
      "(%d s): %.1f MB\n",
      idle_rss / 1024.0, max_rss / 1024.0, max_at, after_s, fault_at + fault_s, rss_after / 1024.0);
  if (before_trim > 0)
    std::printf(
        "at the end: RSS %.1f MB, after malloc_trim(0) in the agent %.1f MB (it returned "
        "%s)\n",
        before_trim / 1024.0, after_trim / 1024.0,
        trim_result.empty() ? "nothing: gdb failed" : trim_result.c_str());
  std::printf(
      "documents published %llu, reached the gateway %llu distinct + %llu duplicates, "
      "lost %llu (%.1f %%)\n",
      (unsigned long long)published, (unsigned long long)(published - lost),
      (unsigned long long)w.tracker->Duplicates(), (unsigned long long)lost,
      published ? 100.0 * double(lost) / double(published) : 0.0);
  std::printf(
      "gateway: %llu reports refused (RESOURCE_EXHAUSTED), %llu answered late, of those "
      "%llu already cancelled by the agent; %d command streams\n",
      (unsigned long long)w.gateway->Refused(), (unsigned long long)w.gateway->AnsweredLate(),
      (unsigned long long)w.gateway->CancelledLate(), w.gateway->Opened());
  std::printf("brokers ($SYS/broker/publish/messages/, sums over %d of %d):", brokers_heard, n);
  for (const auto& [k, v] : broker_sum) std::printf(" %s %ld", k.c_str(), v);
  std::printf("\nagent log, warnings and errors (lines):\n");
  for (const auto& [k, v] : log.lines) std::printf("  %5ld  %s\n", v, k.c_str());
  std::printf("agent log, sums of \"count\":\n");
  for (const auto& [k, v] : log.counts) std::printf("  %7ld  %s\n", v, k.c_str());
  std::printf("agent metrics at the end (sums over things, those not 0):\n");
  for (const auto& [k, v] :
       SumMetrics(metrics, {"tarnwell_thing_documents_", "tarnwell_gateway_reports_",
                            "tarnwell_gateway_stream_starts_total"}))
    if (v != 0 && k.find("round_trip") == std::string::npos)
      std::printf("  %10.0f  %s\n", v, k.c_str());
  std::printf("load average %s\n", LoadAverage().c_str());
  if (std::getenv("RELAY_BENCH_KEEP_LOG") != nullptr)
    std::printf("agent log: %s\n", log_path.c_str());
  else
    std::remove(log_path.c_str());
  return 0;
}

int RecoveryMain(const std::string& agent, int n, int rounds) {
  World w;
  if (!w.Start(n)) return 1;
  pid_t pid = Spawn(agent, AgentArgs(w));
  if (pid < 0) return 1;
  const uint64_t per_stream = 1 + 4 * uint64_t(n) + 1;
  if (!w.gateway->WaitForAcks(1, per_stream, 120s) || !w.bench->WaitUntilRelaying(60s)) {
    std::fprintf(stderr, "the agent did not start relaying\n");
    Stop(pid);
    return 1;
  }
  std::printf(
      "%d devices: from the end of the command stream (gateway side) until every device "
      "relays again\n",
      n);
  std::vector<double> runs;
  for (int r = 1; r <= rounds; ++r) {
    std::this_thread::sleep_for(2s);
    const int64_t mark = NowNs();
    w.gateway->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarts"));
    const double s =
        w.bench->RecoverySeconds(mark, 120s, [&] { return w.gateway->Opened() >= r + 1; });
    const bool acked = w.gateway->WaitForAcks(1 + r, per_stream * uint64_t(r + 1), 60s);
    std::printf("round %d: %.3f s%s   load average %s\n", r, s,
                acked ? "" : " (commands of the new stream not all acknowledged)",
                LoadAverage().c_str());
    std::fflush(stdout);
    runs.push_back(s);
  }
  std::printf("median: %.3f s\n", Median(runs));
  Stop(pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::string(argv[1]) == "--schedule")
    return ScheduleMain(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 10);
  if (argc >= 3 && std::string(argv[1]) == "--recovery") {
    const int n = argc > 3 ? std::atoi(argv[3]) : 50;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    return RecoveryMain(argv[2], n, rounds);
  }
  if (argc < 3) {
    std::cerr
        << "usage: relay_bench <agent binary> <floor_bridge binary> [rounds] [devices] [window]\n"
           "       relay_bench --recovery <agent binary> [devices] [rounds]\n"
           "       relay_bench --schedule stuck|slow|overloaded|none <agent binary> [devices]\n";
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const int n = argc > 4 ? std::atoi(argv[4]) : 10;
  if (argc > 5) window = std::atoi(argv[5]);
  return RelayMain(argv[1], argv[2], rounds, n);
}
