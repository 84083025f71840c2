// Back-pressure of the device relay on a real gateway connection: a gateway that holds its
// answers fills the connection's bound on relayed values; the devices whose documents find no
// room stop being read (their brokers keep what follows) and go on, in order and without loss,
// once the gateway answers. The link loop thread never waits for the gateway meanwhile.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "device/device_fixture.h"
#include "device/simulated_device.h"
#include "device/tarnwell_device.h"
#include "framework/metrics/thing_tally.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/call_registry.h"
#include "framework/rpc/gateway/client/dial.h"
#include "framework/rpc/gateway/client/sender.h"
#include "framework/agent/settings/agent_config.h"
#include "framework/timer/clock.h"
#include "support/recorded.h"
#include "support/test_gateway.h"

namespace tarnwell::device::testing {
namespace {

using client::Sender;
using services::RelayDocument;
using services::RelayTry;

// The bound needs a few large documents rather than thousands of small ones.
constexpr size_t kPad = 1'000'000;

std::string Document(int n) {
  char num[16];
  std::snprintf(num, sizeof num, "%04d", n);
  return std::string(R"({"n":")") + num + R"(","pad":")" + std::string(kPad, 'x') + "\"}";
}

// How many such documents of one thing the connection takes before it has no room.
int DocumentsAtTheBound(uint64_t thing) {
  properties::ValueUpdate u{"data", {}, timer::UnixMilli()};
  *u.value.mutable_struct_value() = Json(Document(0));
  const size_t bytes = Sender::RelayUpdate(thing, {u}).ByteSizeLong();
  return static_cast<int>((client::kMaxBytesInFlight - client::kExchangeReserveBytes) / bytes);
}

int NumberOf(const google::protobuf::Value& v) {
  return std::stoi(v.struct_value().fields().at("n").string_value());
}

// One offer of a document to the gateway service, as the relay made it.
struct Offer {
  uint64_t thing = 0;
  int n = 0;
  bool taken = false;
};

// The hub service with every relay offer recorded, in the order the relays made them.
class OfferRecorder final : public services::Service {
 public:
  explicit OfferRecorder(std::shared_ptr<Sender> s) : s_(std::move(s)) {}

  RelayTry TryRelayPropertyValue(RelayDocument& doc, const std::function<void()>& on_room,
                                 const std::shared_ptr<metrics::ThingTally>& tally) override {
    int n = -1;
    if (!doc.updates.empty()) {
      n = NumberOf(doc.updates[0].value);
    } else if (doc.prepared.deltas_size() > 0) {
      api::ValueUpdated inner;
      EXPECT_TRUE(inner.ParseFromString(doc.prepared.deltas(0).value()));
      n = NumberOf(inner.value());
    }
    const RelayTry got = s_->TryRelayPropertyValue(doc, on_room, tally);
    offers.Add(Offer{doc.thing_id, n, got == RelayTry::kTaken});
    return got;
  }
  bool RelayAbandoned(RelayDocument&& doc,
                      const std::shared_ptr<metrics::ThingTally>& tally) override {
    return s_->RelayAbandoned(std::move(doc), tally);
  }
  RelayTry TryRelayKept(uint64_t thing, const std::function<void()>& on_room,
                        const std::shared_ptr<metrics::ThingTally>& tally) override {
    return s_->TryRelayKept(thing, on_room, tally);
  }

  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest r) override {
    return s_->ASynchronousRequestCommand(std::move(r));
  }
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t id,
                                         std::vector<properties::ValueUpdate> u) override {
    return s_->ConfirmPropertyWrite(id, std::move(u));
  }
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse r) override {
    return s_->ResponseToAction(std::move(r));
  }
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest r, std::chrono::nanoseconds timeout) override {
    return s_->SynchronousRequestCommand(std::move(r), timeout);
  }
  ack::WaitTokenPtr TriggerEvent(uint64_t id, std::string e, google::protobuf::Value v) override {
    return s_->TriggerEvent(id, std::move(e), std::move(v));
  }
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t id,
                                        std::vector<properties::ValueUpdate> u) override {
    return s_->UpdatePropertyValue(id, std::move(u));
  }
  ack::WaitTokenPtr UpdateThingState(uint64_t id, state::Status status,
                                     std::vector<state::Options> options) override {
    return s_->UpdateThingState(id, status, std::move(options));
  }

  tarnwell::Recorded<Offer> offers;

 private:
  const std::shared_ptr<Sender> s_;
};

class RelayBackPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logger::CaptureForTest(logger::Level::kInfo);
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
    auto channel = client::Dial(agent_ctx_, gw_->Address());
    ASSERT_FALSE(channel.err) << channel.err;
    settings::AgentConfig config;
    config.id = "agent-bp";
    config.token = "tok";
    config.gateway = gw_->Address();
    registry_ = client::CallRegistry::New(
        std::make_shared<const client::Metadata>(client::AgentMetadata(config)), channel.value,
        client::kReportDeadline);
    sender_->SetRegistry(registry_);
    for (auto* broker : {&broker_a_, &broker_b_}) {
      auto started = MosquittoBroker::Start();
      ASSERT_FALSE(started.err) << started.err;
      *broker = std::move(started.value);
    }
  }

  void TearDown() override {
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
    gw_->ReleaseHeldCalls();
    devices_.clear();
    agent_ctx_.Cancel();
    sender_->SetRegistry(nullptr);
    if (registry_) registry_->Close();
  }

  // A connected device of `thing` on `broker` with the property "data" (topic "mn/data").
  std::shared_ptr<Device> Online(uint64_t thing, MosquittoBroker& broker) {
    api::ID id;
    id.set_thingid(thing);
    auto device = New(id, agent_ctx_, service_, FastTimings());
    devices_.push_back(device);
    EXPECT_TRUE(device->SaveConfiguration(MakeConfig(thing, broker.Host(), broker.Port())).value);
    device->SaveProperty(MakeProperty(thing, "data"));
    const Error err = device->Connect();
    EXPECT_FALSE(err) << err;
    EXPECT_TRUE(broker.WaitForLog("mn/data (QoS 1)", kWait));
    return device;
  }

  // The documents of `thing` the relay handed over, in the order it did.
  std::vector<int> Taken(uint64_t thing) const {
    std::vector<int> ns;
    for (const Offer& o : service_->offers.Items())
      if (o.thing == thing && o.taken) ns.push_back(o.n);
    return ns;
  }
  bool WaitForNoRoom(uint64_t thing) {
    return service_->offers.WaitUntil(
        [thing](const std::vector<Offer>& all) {
          for (const Offer& o : all)
            if (o.thing == thing && !o.taken) return true;
          return false;
        },
        kWait);
  }

  std::shared_ptr<logger::Capture> log_;
  std::unique_ptr<TestGateway> gw_;
  std::shared_ptr<client::CallRegistry> registry_;
  std::shared_ptr<Sender> sender_ = std::make_shared<Sender>();
  std::shared_ptr<OfferRecorder> service_ = std::make_shared<OfferRecorder>(sender_);
  std::unique_ptr<MosquittoBroker> broker_a_, broker_b_;
  Context agent_ctx_ = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<Device>> devices_;
};

std::vector<int> Range(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST_F(RelayBackPressureTest, HeldBackDevicesResumeInOrderWithoutLossAndTheLoopGoesOn) {
  constexpr uint64_t kA = 7101, kB = 7102, kC = 7103;
  auto tally_a = metrics::Things().For(kA);
  auto tally_b = metrics::Things().For(kB);
  const uint64_t received_a0 = tally_a->ReceivedCount(), received_b0 = tally_b->ReceivedCount();
  auto a = Online(kA, *broker_a_);
  auto b = Online(kB, *broker_b_);
  auto sim_a = SimulatedDevice::Connect(broker_a_->Uri());
  auto sim_b = SimulatedDevice::Connect(broker_b_->Uri());
  ASSERT_TRUE(sim_a && sim_b);

  const int at_bound = DocumentsAtTheBound(kA);
  const int docs_a = at_bound + 8, docs_b = 5;
  for (int i = 0; i < docs_a; ++i) sim_a->Publish("mn/data", Document(i));
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, at_bound, kWait));
  ASSERT_TRUE(WaitForNoRoom(kA));
  for (int i = 0; i < docs_b; ++i) sim_b->Publish("mn/data", Document(i));
  ASSERT_TRUE(WaitForNoRoom(kB));  // the bound belongs to the connection: B waits too

  // Meanwhile the loop thread serves the links: a new device connects and reports "online"
  // (an exchange, which the reserve lets through), and an action response completes.
  const size_t states_before = gw_->Calls(GatewayMethod::kSendEventTrigger).size();
  Online(kC, *broker_b_);
  EXPECT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendEventTrigger, states_before + 1, kWait));
  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(kC);
  auto ack = service_->ResponseToAction(response)->Wait(kWait);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->status(), api::SUCCESS);

  // Held back: each relay has taken the one document that found no room and reads no more.
  EXPECT_EQ(tally_a->ReceivedCount() - received_a0, uint64_t(at_bound) + 1);
  EXPECT_EQ(tally_b->ReceivedCount() - received_b0, 1u);
  EXPECT_EQ(Taken(kA), Range(at_bound));
  EXPECT_TRUE(Taken(kB).empty());

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  gw_->ReleaseHeldCalls();
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, docs_a + docs_b, kWait));
  // A call may reach the gateway before its offer is recorded here.
  ASSERT_TRUE(service_->offers.WaitUntil(
      [&](const std::vector<Offer>& all) {
        return std::count_if(all.begin(), all.end(), [](const Offer& o) { return o.taken; }) ==
               docs_a + docs_b;
      },
      kWait));
  EXPECT_EQ(Taken(kA), Range(docs_a));
  EXPECT_EQ(Taken(kB), Range(docs_b));
  EXPECT_EQ(tally_a->ReceivedCount() - received_a0, uint64_t(docs_a));
  EXPECT_EQ(tally_b->ReceivedCount() - received_b0, uint64_t(docs_b));
  std::map<uint64_t, std::vector<int>> at_gateway;
  for (const auto& call : gw_->Calls(GatewayMethod::kSendValueUpdate)) {
    const auto& delta = call.Request<gateway::Update>().deltas(0);
    api::ValueUpdated inner;
    ASSERT_TRUE(inner.ParseFromString(delta.value()));
    at_gateway[delta.id().thingid()].push_back(NumberOf(inner.value()));
  }
  for (auto& [thing, ns] : at_gateway) std::sort(ns.begin(), ns.end());
  EXPECT_EQ(at_gateway[kA], Range(docs_a));  // each once
  EXPECT_EQ(at_gateway[kB], Range(docs_b));
  const client::RelayCounters lost = sender_->Relayed();
  EXPECT_EQ(lost.busy + lost.relay_closed + lost.call_failed + lost.refused, 0u);
  EXPECT_TRUE(a->IsConnected() && b->IsConnected());
}

// The document a relay still held when its device disconnected was taken from the broker: the
// service keeps it, and it goes first when the thing's relay is open again, without being
// counted as lost.
TEST_F(RelayBackPressureTest, AKeptDocumentGoesFirstWhenItsDeviceIsBack) {
  constexpr uint64_t kA = 7111;
  auto tally = metrics::Things().For(kA);
  const uint64_t received0 = tally->ReceivedCount();
  const uint64_t closed0 = tally->DroppedCount(metrics::DropReason::kRelayClosed);
  auto a = Online(kA, *broker_a_);
  auto sim = SimulatedDevice::Connect(broker_a_->Uri());
  ASSERT_TRUE(sim);
  const int at_bound = DocumentsAtTheBound(kA);
  for (int i = 0; i < at_bound + 4; ++i) sim->Publish("mn/data", Document(i));
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, at_bound, kWait));
  ASSERT_TRUE(WaitForNoRoom(kA));

  a->Disconnect();
  // The held document is kept by the service; whatever the link had read besides reaches the
  // ended relay and counts as relay closed in the tally.
  EXPECT_EQ(sender_->RelayedByThing()[kA].relay_closed, 0u);
  EXPECT_EQ(sender_->KeptRelays(), 1u);
  const uint64_t closed = tally->DroppedCount(metrics::DropReason::kRelayClosed) - closed0;
  EXPECT_EQ(tally->ReceivedCount() - received0, uint64_t(at_bound) + 1 + closed);
  EXPECT_EQ(Taken(kA), Range(at_bound));

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  gw_->ReleaseHeldCalls();
  const Error err = a->Connect();
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, at_bound + 1, kWait));
  const auto calls = gw_->Calls(GatewayMethod::kSendValueUpdate);
  api::ValueUpdated inner;
  ASSERT_TRUE(inner.ParseFromString(calls[at_bound].Request<gateway::Update>().deltas(0).value()));
  EXPECT_EQ(NumberOf(inner.value()), at_bound);
  EXPECT_EQ(sender_->KeptRelays(), 0u);
  EXPECT_EQ(sender_->RelayedByThing()[kA].relay_closed, 0u);
  EXPECT_EQ(tally->DroppedCount(metrics::DropReason::kRelayClosed) - closed0, closed);
}

}  // namespace
}  // namespace tarnwell::device::testing
