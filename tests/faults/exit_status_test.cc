// How the agent program ends: its exit status for each way a run can end, through the real
// binary against the in-process test gateway.
#include <signal.h>

#include <cstdlib>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/agent_process.h"
#include "support/commands.h"
#include "support/fake_broker.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::ThingCmd;
using ::testing::HasSubstr;

std::vector<std::string> Args(const TestGateway& gw) {
  return {"--id", "7", "--token", "tok", "--gateway", gw.Address()};
}

TEST(ExitStatusTest, TheGatewayRefusingTheAgentEndsWithStatusFour) {
  for (const auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::FAILED_PRECONDITION}) {
    auto gw = TestGateway::Start();
    ASSERT_NE(gw, nullptr);
    gw->RefuseStreams(grpc::Status(code, "no such agent"));
    AgentProcess agent(Args(*gw));
    const auto status = agent.Wait(30s);
    ASSERT_TRUE(status) << agent.Log();
    EXPECT_EQ(*status, 4) << code << "\n" << agent.Log();
    EXPECT_THAT(agent.Log(), HasSubstr("\terror\tAgent error\t"));
    EXPECT_THAT(agent.Log(), HasSubstr("\tinfo\tExiting\n"));
  }
}

// The same codes at the end of a stream that ran (not only when it opens).
TEST(ExitStatusTest, AStreamEndedWithARefusalEndsWithStatusFour) {
  auto gw = TestGateway::Start();
  AgentProcess agent(Args(*gw));
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  ASSERT_TRUE(gw->EndStream(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent deleted")));
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status) << agent.Log();
  EXPECT_EQ(*status, 4) << agent.Log();
  EXPECT_EQ(gw->StreamsOpened(), 1);
}

TEST(ExitStatusTest, AgentDisabledEndsWithStatusZero) {
  auto gw = TestGateway::Start();
  AgentProcess agent(Args(*gw));
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  ASSERT_TRUE(gw->Push(ComStateCmd(gateway::ComState::TERMINATED)));
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status) << agent.Log();
  EXPECT_EQ(*status, 0) << agent.Log();
  EXPECT_THAT(agent.Log(), HasSubstr("\tinfo\tAgent disabled\n"));
  EXPECT_THAT(agent.Log(), ::testing::Not(HasSubstr("Agent error")));
}

TEST(ExitStatusTest, ATerminationSignalEndsWithStatusZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto gw = TestGateway::Start();
    AgentProcess agent(Args(*gw));
    ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
    agent.Signal(sig);
    const auto status = agent.Wait(30s);
    ASSERT_TRUE(status) << agent.Log();
    EXPECT_EQ(*status, 0) << sig << "\n" << agent.Log();
    EXPECT_THAT(agent.Log(), HasSubstr("\tinfo\tExiting\n"));
  }
}

// A signal while no gateway can be reached (the supervisor is dialling and pausing).
TEST(ExitStatusTest, ATerminationSignalWithoutAGatewayEndsWithStatusZero) {
  int port = 0;
  {
    auto gw = TestGateway::Start();
    port = gw->Port();
  }  // nothing listens there any more
  AgentProcess agent(
      {"--id", "7", "--token", "tok", "--gateway", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(agent.WaitForLog("Gateway connection failed", 20s)) << agent.Log();
  agent.Signal(SIGTERM);
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status) << agent.Log();
  EXPECT_EQ(*status, 0) << agent.Log();
}

// A device's publication that its broker never acknowledges holds up the device's disconnect
// for the whole close time-out (10 s), so the stop after SIGTERM is still under way when the
// second signal arrives; that signal ends the program at once with 128 + the signal's number.
TEST(ExitStatusTest, ASecondSignalWhileStoppingEndsAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    testing::FakeBroker broker(testing::FakeBroker::Mode::kNeverAckPublications);
    ASSERT_GT(broker.Port(), 0);
    NotifySocket notify;
    auto gw = TestGateway::Start();
    // The second signal ends the process with _exit while its threads still run: in a
    // ThreadSanitizer build that is no leak to report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    AgentProcess agent(
        Args(*gw), {{"NOTIFY_SOCKET", notify.Path()},
                    {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + " report_thread_leaks=0"}});
    ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
    // The request of "plcStatus" is a QoS 1 publication: it stays unacknowledged.
    for (const auto& c :
         {ComStateCmd(gateway::ComState::READY), ThingCmd(1), EndpointCmd(1, broker.Port()),
          ActionCmd(1, "connect", "c1"), ActionCmd(1, "plcStatus", "p1")}) {
      ASSERT_TRUE(gw->Push(c));
    }
    ASSERT_TRUE(broker.WaitForPublications(1, 20s)) << agent.Log();
    agent.Signal(SIGTERM);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 10s, /*prefix=*/true)) << agent.Log();
    ASSERT_FALSE(agent.Wait(0ms)) << "the stop is expected to wait for the device's disconnect\n"
                                  << agent.Log();
    agent.Signal(sig);
    const auto status = agent.Wait(5s);
    ASSERT_TRUE(status) << agent.Log();
    EXPECT_EQ(*status, 128 + sig) << agent.Log();
    EXPECT_THAT(
        agent.Log(),
        HasSubstr("\terror\tTermination signal while stopping, exiting at once\t{\"signal\": " +
                  std::to_string(sig) + "}"));
  }
}

}  // namespace
}  // namespace tarnwell::faults
