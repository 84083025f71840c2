// The gateway ending the command stream with each status the supervisor tells apart, through the
// real binary: the codes that mean "this agent is not wanted" end the program (status 4), the
// TERMINATED verdict ends it quietly (status 0), every other end is followed by a restart.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/agent_process.h"
#include "support/commands.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::ComStateCmd;
using ::testing::HasSubstr;

TEST(StreamEndTest, EachStatusLeadsToARestartOrAnEnd) {
  struct Case {
    const char* what;
    grpc::Status end;
    bool terminated;  // TERMINATED is pushed instead of ending the stream
    int exit_status;  // -1: the agent restarts and keeps running
  } cases[] = {
      {"OK (the gateway closed the stream)", grpc::Status::OK, false, -1},
      {"UNAVAILABLE", grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"), false, -1},
      {"INTERNAL", grpc::Status(grpc::StatusCode::INTERNAL, "bug"), false, -1},
      {"UNAUTHENTICATED", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token"), false, -1},
      {"DEADLINE_EXCEEDED", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), false, -1},
      {"NOT_FOUND", grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"), false, 4},
      {"FAILED_PRECONDITION", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent deleted"),
       false, 4},
      {"TERMINATED", grpc::Status::OK, true, 0},
  };
  for (const auto& c : cases) {
    auto gw = TestGateway::Start();
    ASSERT_NE(gw, nullptr);
    AgentProcess agent({"--id", "7", "--token", "tok", "--gateway", gw->Address()});
    ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << c.what << "\n" << agent.Log();
    if (c.terminated) {
      ASSERT_TRUE(gw->Push(ComStateCmd(gateway::ComState::TERMINATED)));
    } else {
      ASSERT_TRUE(gw->EndStream(c.end));
    }
    if (c.exit_status >= 0) {
      const auto status = agent.Wait(30s);
      ASSERT_TRUE(status) << c.what << "\n" << agent.Log();
      EXPECT_EQ(*status, c.exit_status) << c.what << "\n" << agent.Log();
      EXPECT_EQ(gw->StreamsOpened(), 1) << c.what;
      continue;
    }
    // A restart after the first back-off (1 s), and the new stream works.
    ASSERT_TRUE(gw->WaitForStreams(2, 20s)) << c.what << "\n" << agent.Log();
    ASSERT_TRUE(gw->WaitForAcks(2, 20s)) << c.what << "\n" << agent.Log();
    EXPECT_THAT(agent.Log(), HasSubstr("\twarn\tRestart\t{\"backoff\": ")) << c.what;
    agent.Signal(SIGTERM);
    const auto status = agent.Wait(30s);
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(*status, 0) << c.what << "\n" << agent.Log();
  }
}

}  // namespace
}  // namespace tarnwell::faults
