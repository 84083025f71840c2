#include "device/topics.h"

#include <gtest/gtest.h>

#include "device/timing.h"

namespace tarnwell::device {
namespace {

TEST(TopicsTest, TablesAreExactInverses) {
  const TopicTable expected = {
      {"data", "mn/data"},           {"alarm", "mn/alarm"},
      {"plcStatus", "mn/plcStatus"}, {"configUpdate", "mn/configUpdate"},
      {"allData", "mn/allData"},     {"control", "mn/control"},
  };
  EXPECT_EQ(MNTopics(), expected);
  // The size check catches surplus reverse entries, which the loop below would miss because it
  // looks up expected topics only.
  ASSERT_EQ(ReverseMNTopics().size(), 6u);
  for (const auto& [name, topic] : expected) EXPECT_EQ(ReverseMNTopics().at(topic), name);
}

TEST(TopicsTest, LookupsOfNamesWithoutTopic) {
  EXPECT_EQ(TopicOf("plcStatus"), "mn/plcStatus");
  EXPECT_EQ(TopicOf("connect"), "");
  EXPECT_EQ(TopicOf("disconnect"), "");
  // Lookups match the whole string and its case; a missing entry gives an empty string.
  EXPECT_EQ(TopicOf("Data"), "");
  EXPECT_EQ(NameOfTopic("mn/plcStatus"), "plcStatus");
  EXPECT_EQ(NameOfTopic("mn/plcStatus/response"), "");
}

TEST(TopicsTest, RequestAndResponseTopics) {
  EXPECT_EQ(RequestTopic(AllDataTopic), "mn/allData/request");
  EXPECT_EQ(ResponseTopic(PlcStatusTopic), "mn/plcStatus/response");
}

TEST(TimingTest, ReconnectPausesDoubleUpToTheLongestPause) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    int failures;
    milliseconds want;
  } cases[] = {{1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},    {4, seconds(8)},
               {5, seconds(10)}, {6, seconds(10)}, {1000, seconds(10)}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectPause(c.failures, kFirstReconnectPause, ReconnectTimeout), c.want)
        << c.failures;
  }
  EXPECT_EQ(ReconnectPause(3, milliseconds(30), milliseconds(100)), milliseconds(100));
}

}  // namespace
}  // namespace tarnwell::device
