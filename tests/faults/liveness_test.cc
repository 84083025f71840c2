#include "framework/rpc/gateway/client/liveness.h"

#include <gtest/gtest.h>

namespace tarnwell::client {
namespace {

using namespace std::chrono_literals;
using Party = Liveness::Party;

TEST(LivenessTest, AliveUntilABoundedStepOverrunsItsLimit) {
  Liveness l;
  const auto t0 = Liveness::Clock::time_point{} + 1h;
  EXPECT_EQ(l.Overrun(t0 + 1000h), std::nullopt) << "unbounded waits never overrun";

  l.Begin(Party::kStream, "stream teardown", 60s, t0);
  EXPECT_EQ(l.Overrun(t0 + 60s), std::nullopt);
  EXPECT_EQ(l.Overrun(t0 + 61s), "stream: stream teardown");
  l.End(Party::kStream);
  EXPECT_EQ(l.Overrun(t0 + 61s), std::nullopt);

  // A new step replaces the party's previous one, with its own limit.
  l.Begin(Party::kSupervisor, "dial", 60s, t0);
  l.Begin(Party::kSupervisor, "agent close", 300s, t0 + 50s);
  EXPECT_EQ(l.Overrun(t0 + 200s), std::nullopt);
  EXPECT_EQ(l.Overrun(t0 + 351s), "supervisor: agent close");

  // Either party overrunning is enough.
  l.Begin(Party::kStream, "stream teardown", 60s, t0);
  l.End(Party::kSupervisor);
  EXPECT_EQ(l.Overrun(t0 + 61s), "stream: stream teardown");
}

}  // namespace
}  // namespace tarnwell::client
