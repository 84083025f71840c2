// Device sessions kept on the broker (--persistent-sessions), through the real binary: a device
// publishing numbered documents at QoS 1 loses none of them while the gateway is away, after a
// kill -9 of the agent and after a stop, and a thing the platform deletes or disconnects leaves
// no session on its broker.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "faults/agent_process.h"
#include "faults/numbered_device.h"
#include "support/commands.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::DeleteCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::PropertyCmd;
using tarnwell::testing::ThingCmd;

std::vector<std::string> AgentArgs(const TestGateway& gw) {
  return {"--id", "agent-7", "--token", "tok", "--gateway", gw.Address(), "--persistent-sessions"};
}

// The client identifier the agent's link used, from the broker's line for its connect.
std::string LinkClientId(const MosquittoBroker& broker) {
  for (const auto& line : broker.LogLines()) {
    const size_t as = line.find(" as tw-");
    if (as == std::string::npos) continue;
    return line.substr(as + 4, line.find(' ', as + 4) - (as + 4));
  }
  return "";
}

class PersistentSessionTest : public ::testing::Test {
 public:  // the cases below drive the fixture's parts
  void SetUp() override {
    auto started = MosquittoBroker::Start();
    ASSERT_FALSE(started.err) << started.err;
    broker_ = std::move(started.value);
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
    StartAgent();
  }

  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>(AgentArgs(*gw_));
    ASSERT_TRUE(gw_->WaitForStreams(++streams_, 20s)) << agent_->Log();
    DeclareAndWaitForSubscription();
  }
  // Declares the thing on the current stream and waits for the link's subscription.
  void DeclareAndWaitForSubscription() {
    const size_t mark = broker_->LogSize();
    for (const auto& c : Declare(broker_->Port())) ASSERT_TRUE(gw_->Push(c));
    ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", 30s, mark)) << agent_->Log();
  }

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<TestGateway> gw_;
  std::vector<std::unique_ptr<TestGateway>> earlier_gateways_;
  std::unique_ptr<AgentProcess> agent_;
  int streams_ = 0;
};

TEST_F(PersistentSessionTest, LinkKeepsItsSessionUnderAStableShortIdentifier) {
  const std::string id = LinkClientId(*broker_);
  ASSERT_FALSE(id.empty());
  EXPECT_LE(id.size(), 23u);
  EXPECT_EQ(broker_->CountLog("as " + id + " (p2, c0,"), 1u);
  // The same identifier after a restart of the agent.
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(20s), 0);
  StartAgent();
  EXPECT_EQ(broker_->CountLog("as " + id + " (p2, c0,"), 2u);
}

TEST_F(PersistentSessionTest, NoDocumentLostAcrossAbsences) {
  struct Case {
    const char* name;
    std::function<void(PersistentSessionTest&)> leave, come_back;
  } cases[] = {
      {"gateway gone",
       [](PersistentSessionTest& t) {
         const size_t mark = t.broker_->LogSize();
         t.gw_->Stop();
         ASSERT_TRUE(t.broker_->WaitForLog("disconnected", 20s, mark)) << t.agent_->Log();
       },
       [](PersistentSessionTest& t) {
         const int port = t.gw_->Port();
         t.earlier_gateways_.push_back(std::move(t.gw_));
         t.gw_ = TestGateway::Start(port);
         ASSERT_NE(t.gw_, nullptr);
         t.streams_ = 1;
         ASSERT_TRUE(t.gw_->WaitForStreams(1, 30s)) << t.agent_->Log();
         t.DeclareAndWaitForSubscription();
       }},
      {"kill -9",
       [](PersistentSessionTest& t) {
         t.agent_->Signal(SIGKILL);
         ASSERT_EQ(t.agent_->Wait(10s), 128 + SIGKILL);
       },
       [](PersistentSessionTest& t) { t.StartAgent(); }},
      {"SIGTERM",
       [](PersistentSessionTest& t) {
         t.agent_->Signal(SIGTERM);
         ASSERT_EQ(t.agent_->Wait(20s), 0) << t.agent_->Log();
       },
       [](PersistentSessionTest& t) { t.StartAgent(); }},
  };
  Publisher device(broker_->Uri());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(device.WaitForMore(10, 10s));
    c.leave(*this);
    if (HasFatalFailure()) return;
    // Away for three seconds of the device's documents.
    ASSERT_TRUE(device.WaitForMore(30, 10s));
    c.come_back(*this);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(device.WaitForMore(10, 10s));
  const int published = device.Published();
  std::vector<const TestGateway*> all;
  for (const auto& g : earlier_gateways_) all.push_back(g.get());
  all.push_back(gw_.get());
  ASSERT_TRUE(WaitForAll(all, *gw_, published, 30s)) << agent_->Log();

  int duplicated = 0;
  for (const auto& [seq, n] : Received(all)) duplicated += n - 1;
  EXPECT_LE(duplicated * 100, published) << duplicated << " of " << published << " duplicated";
}

TEST_F(PersistentSessionTest, DeletedOrDisconnectedThingLeavesNoSession) {
  const std::string id = LinkClientId(*broker_);
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    gateway::AgentCommand command;
  } cases[] = {
      {"disconnect", ActionCmd(1, "disconnect", "d1")},
      {"delete", DeleteCmd(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = broker_->LogSize();
    ASSERT_TRUE(gw_->Push(c.command));
    // The link's own disconnect, then the clean-session connect that ends the session.
    ASSERT_TRUE(broker_->WaitForLog("as " + id + " (p2, c1,", 20s, mark)) << agent_->Log();
    ASSERT_TRUE(broker_->WaitForLog("Client " + id + " disconnected", 20s, broker_->LogSize() - 1))
        << agent_->Log();
    // The broker has nothing for the identifier any more: a connect that asks for the session
    // gets none.
    {
      mqtt::async_client probe(broker_->Uri(), id);
      auto options =
          mqtt::connect_options_builder().clean_session(false).connect_timeout(5s).finalize();
      auto tok = probe.connect(options);
      ASSERT_TRUE(tok->wait_for(10s));
      EXPECT_FALSE(tok->get_connect_response().is_session_present());
      // Leave nothing behind for the next case either.
      probe.disconnect()->wait_for(5s);
      mqtt::async_client cleaner(broker_->Uri(), id);
      cleaner.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
      cleaner.disconnect()->wait_for(5s);
    }
    if (std::string(c.name) == "disconnect") DeclareAndWaitForSubscription();
  }
}

}  // namespace
}  // namespace tarnwell::faults
