// The bounded "Incoming message error" warning of one thing.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "device/message_error_log.h"
#include "support/log_capture.h"

namespace tarnwell::device {
namespace {

using namespace std::chrono_literals;

TEST(MessageErrorLogTest, FirstAtOnceThenOncePerIntervalWithTheCountAndTheRestOnFlush) {
  auto log = logger::CaptureForTest(logger::Level::kWarn);
  MessageErrorLog errors(60s);
  const auto t0 = MessageErrorLog::Clock::now();
  errors.Count(5, "mn/data", Error("bad 1"), t0);
  for (int i = 2; i <= 4; ++i)
    errors.Count(5, "mn/alarm", Error("bad " + std::to_string(i)), t0 + 10s);
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Count({"Incoming message error", R"("thing-id": 5)", R"("topic": "mn/data")",
                        R"("err": "bad 1")", R"("count": 1)"}),
            1u);
  // The first error after the interval is written with the ones held back before it.
  errors.Count(5, "mn/data", Error("bad 5"), t0 + 61s);
  EXPECT_EQ(log->Count({R"("err": "bad 5")", R"("count": 4)"}), 1u);
  errors.Count(5, "mn/plcStatus", Error("bad 6"), t0 + 62s);
  errors.Count(5, "mn/plcStatus", Error("bad 7"), t0 + 63s);
  ASSERT_EQ(log->Lines().size(), 2u);
  errors.Flush(5);
  EXPECT_EQ(log->Count({R"("topic": "mn/plcStatus")", R"("err": "bad 7")", R"("count": 2)"}), 1u);
  errors.Flush(5);  // nothing left
  EXPECT_EQ(log->Lines().size(), 3u);
}

}  // namespace
}  // namespace tarnwell::device
