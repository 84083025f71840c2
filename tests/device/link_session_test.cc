#include "device/link_session.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace tarnwell::device {
namespace {

// The identifier names the session a broker keeps: a change of it between versions would leave
// every kept session behind at an upgrade, so the values are pinned.
TEST(LinkSessionTest, StableClientIdIsFixedShortAndPerAgentAndThing) {
  const struct {
    const char* agent;
    uint64_t thing;
    const char* want;
  } cases[] = {
      {"agent-7", 1, "tw-a08259c1309bdec2"},
      {"agent-7", 2, "tw-a08258c1309bdd0f"},
      {"agent-8", 1, "tw-bb1ae0c13fd842c7"},
  };
  for (const auto& c : cases) {
    const std::string id = StableClientId(c.agent, c.thing);
    EXPECT_EQ(id, c.want) << c.agent << " " << c.thing;
    EXPECT_LE(id.size(), 23u);
  }
  EXPECT_LE(StableClientId(std::string(300, 'a'), UINT64_MAX).size(), 23u);
}

TEST(LinkSessionTest, OffUnlessSetOn) {
  EXPECT_FALSE(PersistentSessionsAgent());
  SetPersistentSessions(true, "agent-7");
  EXPECT_EQ(PersistentSessionsAgent(), "agent-7");
  SetPersistentSessions(false, "agent-7");
  EXPECT_FALSE(PersistentSessionsAgent());
}

}  // namespace
}  // namespace tarnwell::device
