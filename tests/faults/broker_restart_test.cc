// A device's broker restarting again and again while the device publishes numbered documents,
// through the real binary: every document published while the agent was subscribed reaches the
// gateway exactly once, and relaying resumes after each restart.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "faults/agent_process.h"
#include "support/commands.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::PropertyCmd;
using tarnwell::testing::ThingCmd;

// The device side: a fresh MQTT connection per call, publishing with QoS 1 and waiting for the
// broker's acknowledgement of each document.
void PublishNumbered(const std::string& uri, int from, int count) {
  // Paho still touches a token after completing it (it signals the token's condition variable):
  // every token outlives the client.
  std::vector<mqtt::token_ptr> tokens;
  mqtt::token_ptr disconnect;
  mqtt::async_client client(uri, "fault-device-" + std::to_string(from));
  auto options = mqtt::connect_options_builder().clean_session(true).connect_timeout(5s).finalize();
  tokens.push_back(client.connect(options));
  tokens.back()->wait();
  for (int seq = from; seq < from + count; ++seq) {
    const std::string doc = nlohmann::json{{"seq", seq}, {"machine", "press-1"}}.dump();
    tokens.push_back(client.publish("mn/data", doc.data(), doc.size(), 1, false));
    tokens.back()->wait();
  }
  disconnect = client.disconnect();
  disconnect->wait_for(5s);
}

// The sequence numbers of the documents the gateway received, in arrival order.
std::vector<int> Relayed(const TestGateway& gw) {
  std::vector<int> out;
  for (const auto& call : gw.Calls(GatewayMethod::kSendValueUpdate)) {
    for (const auto& delta : call.Request<gateway::Update>().deltas()) {
      api::ValueUpdated v;
      if (!v.ParseFromString(delta.value())) continue;
      const auto& fields = v.value().struct_value().fields();
      if (auto it = fields.find("seq"); it != fields.end())
        out.push_back(static_cast<int>(it->second.number_value()));
    }
  }
  return out;
}

// With kept sessions too: a broker without persistence forgets the session when it restarts, and
// the link subscribes again on the fresh one.
class BrokerRestartTest : public ::testing::TestWithParam<bool> {};

TEST_P(BrokerRestartTest, NoDocumentLostOrDuplicatedAcrossRestarts) {
  auto started = MosquittoBroker::Start();
  ASSERT_FALSE(started.err) << started.err;
  auto broker = std::move(started.value);
  auto gw = TestGateway::Start();
  ASSERT_NE(gw, nullptr);
  std::vector<std::string> args = {"--id", "1", "--token", "tok", "--gateway", gw->Address()};
  if (GetParam()) args.push_back("--persistent-sessions");
  AgentProcess agent(args);
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  for (const auto& c : {ComStateCmd(gateway::ComState::INITIALIZE), ThingCmd(1),
                        EndpointCmd(1, broker->Port()), PropertyCmd(1, "data"),
                        ActionCmd(1, "connect", "c1"), ComStateCmd(gateway::ComState::READY)}) {
    ASSERT_TRUE(gw->Push(c));
  }
  ASSERT_TRUE(gw->WaitForAcks(7, 30s)) << agent.Log();

  constexpr int kRestarts = 3;
  constexpr int kPerRound = 100;
  size_t mark = 0;
  int next = 0;
  for (int round = 0; round <= kRestarts; ++round) {
    // Published only once the agent has (re)subscribed on this run of the broker.
    ASSERT_TRUE(broker->WaitForLog("mn/data (QoS", 30s, mark)) << "round " << round << "\n"
                                                               << agent.Log();
    ASSERT_NO_THROW(PublishNumbered(broker->Uri(), next, kPerRound)) << "round " << round;
    next += kPerRound;
    ASSERT_TRUE(gw->WaitForCalls(GatewayMethod::kSendValueUpdate, static_cast<size_t>(next), 30s))
        << "round " << round << ": relaying did not resume\n"
        << agent.Log();
    if (round == kRestarts) break;
    mark = broker->LogSize();
    broker->Stop();
    ASSERT_FALSE(broker->Restart());
  }

  const std::vector<int> relayed = Relayed(*gw);
  std::map<int, int> times;
  for (int seq : relayed) ++times[seq];
  for (int seq = 0; seq < next; ++seq) EXPECT_EQ(times[seq], 1) << "document " << seq;
  // (Each document is its own asynchronous call: the gateway may receive them in another order.)
  EXPECT_EQ(relayed.size(), static_cast<size_t>(next));
}

INSTANTIATE_TEST_SUITE_P(Sessions, BrokerRestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Kept" : "Clean"; });

}  // namespace
}  // namespace tarnwell::faults
