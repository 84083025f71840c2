// What the agent tells its service manager (NOTIFY_SOCKET, the notification protocol), through
// the real binary: a socket of the test's own stands in for the service manager.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/agent_process.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(NotifyTest, ReadyStatusHeartbeatsAndStopping) {
  auto gw = TestGateway::Start();
  NotifySocket notify;
  AgentProcess agent({"--id", "7", "--token", "tok", "--gateway", gw->Address()},
                     {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << agent.Log();
  ASSERT_TRUE(notify.WaitFor("STATUS=Connected to the gateway " + gw->Address(), 20s))
      << agent.Log();
  ASSERT_TRUE(gw->WaitForAcks(1, 20s));
  // Heartbeats every 100 ms while the agent idles on its open stream.
  const int before = notify.Count("WATCHDOG=1");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (notify.Count("WATCHDOG=1") < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(notify.Count("WATCHDOG=1"), before + 3) << agent.Log();

  // The stream ends: the status says so, and the agent reconnects.
  ASSERT_TRUE(gw->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarting")));
  ASSERT_TRUE(notify.WaitFor("STATUS=Not connected to the gateway " + gw->Address(), 20s, true))
      << agent.Log();
  ASSERT_TRUE(gw->WaitForStreams(2, 20s)) << agent.Log();

  agent.Signal(SIGTERM);
  ASSERT_TRUE(notify.WaitFor("STOPPING=1\nSTATUS=Stopping", 20s)) << agent.Log();
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent.Log();

  // READY comes before anything else, STOPPING once.
  const auto messages = notify.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "STOPPING=1\nSTATUS=Stopping"), 1);
}

TEST(NotifyTest, NoHeartbeatWithoutAWatchdogOrForAnotherProcess) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* what;
  } cases[] = {
      {{}, "no WATCHDOG_USEC"},
      {{{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}, "the watchdog belongs to process 1"},
  };
  for (auto& c : cases) {
    auto gw = TestGateway::Start();
    NotifySocket notify;
    c.env["NOTIFY_SOCKET"] = notify.Path();
    AgentProcess agent({"--id", "7", "--token", "tok", "--gateway", gw->Address()}, c.env);
    ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << c.what;
    ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << c.what;
    // A stream end and a reconnect take well over the 100 ms heartbeat period.
    ASSERT_TRUE(gw->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")));
    ASSERT_TRUE(gw->WaitForStreams(2, 20s)) << c.what;
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(30s));
    EXPECT_EQ(notify.Count("WATCHDOG=1"), 0) << c.what;
  }
}

// A service manager that stops reading its socket: heartbeats every millisecond fill the
// socket's queue at once. The agent goes on without waiting for the manager: what does not fit
// is dropped (logged once), the supervisor still reconnects after a stream end and stops at
// SIGTERM.
TEST(NotifyTest, AServiceManagerThatStopsReadingHoldsNothingUp) {
  auto gw = TestGateway::Start();
  NotifySocket deaf(NotifySocket::Reading::kNever);
  AgentProcess agent({"--id", "7", "--token", "tok", "--gateway", gw->Address(), "--debug"},
                     {{"NOTIFY_SOCKET", deaf.Path()}, {"WATCHDOG_USEC", "2000"}});
  const std::string dropped = "Service manager notification dropped: its socket is full";
  ASSERT_TRUE(agent.WaitForLog(dropped, 20s)) << agent.Log();
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  // The statuses of the stream's end and of the new connection go nowhere either.
  ASSERT_TRUE(gw->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarting")));
  ASSERT_TRUE(gw->WaitForStreams(2, 20s)) << agent.Log();
  ASSERT_TRUE(gw->WaitForAcks(2, 20s)) << agent.Log();
  agent.Signal(SIGTERM);
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status) << agent.Log();
  EXPECT_EQ(*status, 0) << agent.Log();
  const std::string log = agent.Log();
  size_t entries = 0;
  for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << log;
}

// Without NOTIFY_SOCKET the agent runs as it always has (a run by hand, Type=simple).
TEST(NotifyTest, WithoutANotifySocketTheAgentRunsAsUsual) {
  auto gw = TestGateway::Start();
  AgentProcess agent({"--id", "7", "--token", "tok", "--gateway", gw->Address()},
                     {{"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  agent.Signal(SIGTERM);
  const auto status = agent.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::Not(HasSubstr("Watchdog")));
}

}  // namespace
}  // namespace tarnwell::faults
