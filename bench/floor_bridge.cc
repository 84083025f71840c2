// The floor bridge: the least a correct MQTT-to-gateway relay has to do, as the yardstick of the
// relay benchmark. One Paho C asynchronous client per device (clean session, keep-alive 30 s)
// subscribed to "mn/data" at QoS 1; each document is parsed once, by a SAX reader, straight into
// a google.protobuf.Struct; one SendValueUpdate per document on the gRPC callback API with the
// agent's identity metadata; no thread of its own per device (Paho's two shared threads deliver,
// gRPC's callback threads complete the calls).
//
//   floor_bridge [--tls-ca <CA file>] <gateway host:port> <thing id>:<broker port> ...
//
// --tls-ca: both links on TLS, verified against the CA file (PEM): the gateway's and every
// broker's (ssl://127.0.0.1:<port>; Paho's enableServerCertAuth and verify on).
//
// It runs until SIGTERM or SIGINT. A lost MQTT connection is connected again after 1 s.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <MQTTAsync.h>
#include <absl/synchronization/mutex.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "device/json_document.h"
#include "gateway/gateway.grpc.pb.h"

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

constexpr char kTopic[] = "mn/data";
constexpr char kProperty[] = "data";

// Each document is read once, by a SAX reader, straight into the Struct: the agent's strict
// reader, which takes one JSON object and nothing else.
bool ParseDocument(const char* data, size_t len, Struct* out) {
  return tarnwell::device::ReadStrictJsonObject(std::string_view(data, len), out);
}

// One call in flight: context, request and answer live together until the callback.
struct Call {
  grpc::ClientContext ctx;
  gateway::Update request;
  api::Ack response;
};

struct Bridge;

struct Device {
  Bridge* bridge = nullptr;
  uint64_t thing_id = 0;
  MQTTAsync client = nullptr;
};

struct Bridge {
  std::unique_ptr<gateway::Gateway::Stub> stub;
  std::vector<std::unique_ptr<Device>> devices;
  std::string tls_ca;  // empty: plain TCP to the brokers
};

void Connect(Device* d);

void OnSubscribeFailure(void* ctx, MQTTAsync_failureData*) {
  auto* d = static_cast<Device*>(ctx);
  std::fprintf(stderr, "floor: subscribe failed (thing %llu)\n",
               static_cast<unsigned long long>(d->thing_id));
}

void OnConnected(void* ctx, MQTTAsync_successData*) {
  auto* d = static_cast<Device*>(ctx);
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onFailure = OnSubscribeFailure;
  opts.context = d;
  MQTTAsync_subscribe(d->client, kTopic, 1, &opts);
}

void OnConnectFailure(void* ctx, MQTTAsync_failureData*) {
  auto* d = static_cast<Device*>(ctx);
  sleep(1);  // only ever on a failure; the bench brokers are up before the bridge starts
  Connect(d);
}

void OnConnectionLost(void* ctx, char*) {
  auto* d = static_cast<Device*>(ctx);
  sleep(1);
  Connect(d);
}

void Connect(Device* d) {
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 30;
  opts.cleansession = 1;
  opts.onSuccess = OnConnected;
  opts.onFailure = OnConnectFailure;
  opts.context = d;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (!d->bridge->tls_ca.empty()) {
    ssl.trustStore = d->bridge->tls_ca.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    opts.ssl = &ssl;
  }
  MQTTAsync_connect(d->client, &opts);
}

// Calls not yet answered, and the most there were at once (written to stderr at the end).
std::atomic<int> in_flight{0};
std::atomic<int> most_in_flight{0};

int OnMessage(void* ctx, char* topic, int, MQTTAsync_message* msg) {
  auto* d = static_cast<Device*>(ctx);
  auto* call = new Call;
  Value value;
  if (ParseDocument(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen),
                    value.mutable_struct_value())) {
    api::ValueUpdated updated;
    updated.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    *updated.mutable_value() = std::move(value);
    gateway::Delta* delta = call->request.add_deltas();
    delta->mutable_id()->set_thingid(d->thing_id);
    delta->mutable_id()->set_name(kProperty);
    delta->set_type(gateway::Delta::READ);
    updated.SerializeToString(delta->mutable_value());
    call->ctx.AddMetadata("protocol_version", "v2.1.0");
    call->ctx.AddMetadata("type", "osrik.tarnwell");
    call->ctx.AddMetadata("id", "1");
    call->ctx.AddMetadata("token", "tok");
    call->ctx.AddMetadata("controller-id", "");
    call->ctx.AddMetadata("controller-secret", "");
    const int n = in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
    int seen = most_in_flight.load(std::memory_order_relaxed);
    while (n > seen && !most_in_flight.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    d->bridge->stub->async()->SendValueUpdate(&call->ctx, &call->request, &call->response,
                                              [call](grpc::Status) {
                                                delete call;
                                                in_flight.fetch_sub(1, std::memory_order_relaxed);
                                              });
  } else {
    delete call;
    std::fprintf(stderr, "floor: not a JSON object (thing %llu)\n",
                 static_cast<unsigned long long>(d->thing_id));
  }
  MQTTAsync_freeMessage(&msg);
  MQTTAsync_free(topic);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Bridge bridge;
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--tls-ca") {
    bridge.tls_ca = argv[2];
    first = 3;
  }
  if (argc < first + 2) {
    std::fprintf(stderr,
                 "usage: floor_bridge [--tls-ca <CA file>] <gateway host:port> "
                 "<thing id>:<broker port> ...\n");
    return 2;
  }
  // Debian's abseil keeps a lock-order graph for deadlock reports (built without NDEBUG); the
  // agent turns it off, and so does the floor.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: all inherit it

  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!bridge.tls_ca.empty()) {
    std::ifstream in(bridge.tls_ca);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
    if (ssl.pem_root_certs.empty()) {
      std::fprintf(stderr, "floor: cannot read %s\n", bridge.tls_ca.c_str());
      return 2;
    }
    creds = grpc::SslCredentials(ssl);
  }
  bridge.stub = gateway::Gateway::NewStub(grpc::CreateChannel(argv[first], creds));
  for (int i = first + 1; i < argc; ++i) {
    auto d = std::make_unique<Device>();
    d->bridge = &bridge;
    std::string arg = argv[i];
    const auto colon = arg.find(':');
    if (colon == std::string::npos) return 2;
    d->thing_id = std::strtoull(arg.substr(0, colon).c_str(), nullptr, 10);
    const std::string uri =
        (bridge.tls_ca.empty() ? "tcp://127.0.0.1:" : "ssl://127.0.0.1:") + arg.substr(colon + 1);
    const std::string client_id = "floor-" + std::to_string(getpid()) + "-" + std::to_string(i);
    if (MQTTAsync_create(&d->client, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                         nullptr) != MQTTASYNC_SUCCESS)
      return 1;
    MQTTAsync_setCallbacks(d->client, d.get(), OnConnectionLost, OnMessage, nullptr);
    bridge.devices.push_back(std::move(d));
  }
  for (auto& d : bridge.devices) Connect(d.get());

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "floor: at most %d calls in flight\n", most_in_flight.load());
  _exit(0);  // the brokers see the connections close; calls in flight need not finish
}
