/*
 * Drives a DeviceModel directly, with timestamps passed in as arguments, so no clock or broker is
 * involved. Requests go in through AnswerRequest, which yields either an error or an answer with
 * topic, id and document; the periodic documents come from their own methods. Both paths share the
 * state of one model: DataDocument advances the simulation by a tick, a control request changes
 * what later ticks produce, and the status and all-data answers report that state without
 * advancing it. The order of calls within a test therefore matters.
 */
#include "tools/device_sim/device_model.h"

#include <gtest/gtest.h>

namespace tarnwell::devicesim {
namespace {

TEST(DeviceModelTest, AnswersEachRequestOnItsResponseTopicWithTheRequestsId) {
  struct Case {
    std::string_view topic;
    const char* payload;
    const char* response_topic;
    const char* status;
    const char* member;  // a member the answer must carry
  };
  // The control rows cover the four outcomes: c-1 has one valid setpoint and is "ok"; c-2 adds an
  // unknown variable and is "partial"; c-3 has a value out of range and one of the wrong type, so
  // nothing is applied and it is "rejected"; c-4 has no params at all and is an "error", which is
  // still an answer carrying the request's id.
  const Case cases[] = {
      {kAllDataRequestTopic, R"({"id":"0a1b2c3d4e5f6789","params":{},"version":"2.3.0"})",
       "mn/allData/response", "ok", "values"},
      {kPlcStatusRequestTopic, R"({"id":"p-1","params":{},"version":""})", "mn/plcStatus/response",
       "ok", "plcs"},
      {kControlRequestTopic,
       R"({"id":"c-1","params":{"spindleSpeedSetpoint":1200},"version":"2.3.0","extra":1})",
       "mn/control/response", "ok", "applied"},
      {kControlRequestTopic,
       R"({"id":"c-2","params":{"spindleSpeedSetpoint":1200,"colour":"red"},"version":""})",
       "mn/control/response", "partial", "rejected"},
      {kControlRequestTopic,
       R"({"id":"c-3","params":{"spindleSpeedSetpoint":9000,"conveyorRunning":"no"}})",
       "mn/control/response", "rejected", "rejected"},
      {kControlRequestTopic, R"({"id":"c-4","version":"2.3.0"})", "mn/control/response", "error",
       "error"},
  };
  DeviceModel m("tw-test", 7);
  for (const auto& c : cases) {
    auto a = m.AnswerRequest(c.topic, c.payload, 1234);
    ASSERT_TRUE(a.ok()) << c.payload << ": " << a.err.Text();
    Json request = Json::parse(c.payload);
    EXPECT_EQ(a.value.topic, c.response_topic);
    EXPECT_EQ(a.value.id, request["id"]);
    EXPECT_EQ(a.value.document["id"], request["id"]) << c.payload;
    // The answer echoes the request's version; for c-3, which has none, an empty string is
    // expected.
    EXPECT_EQ(a.value.document["version"], request.value("version", "")) << c.payload;
    EXPECT_EQ(a.value.document["status"], c.status) << c.payload;
    EXPECT_EQ(a.value.document["device"], "tw-test");
    EXPECT_EQ(a.value.document["timestamp"], 1234);
    EXPECT_TRUE(a.value.document.contains(c.member)) << c.payload;
  }
}

TEST(DeviceModelTest, ControlReportsWhatItAppliedAndWhy) {
  DeviceModel m("tw-test", 7);
  auto a = m.AnswerRequest(
      kControlRequestTopic,
      R"({"id":"c","params":{"spindleSpeedSetpoint":1200,"conveyorRunning":false,"conveyorSpeedSetpoint":-1,"x":1}})",
      0);
  ASSERT_TRUE(a.ok());
  const Json& doc = a.value.document;
  EXPECT_EQ(doc["applied"]["spindleSpeedSetpoint"], 1200);
  EXPECT_EQ(doc["applied"]["conveyorRunning"], false);
  // -1 lies below the lower limit. The bad entries do not stop the two valid ones from being
  // applied.
  EXPECT_EQ(doc["rejected"]["conveyorSpeedSetpoint"], "out of range 0..30");
  EXPECT_EQ(doc["rejected"]["x"], "unknown variable");
}

TEST(DeviceModelTest, ControlChangesWhatTheDevicePublishesNext) {
  DeviceModel m("tw-test", 7);
  Json before;
  // Thirty ticks give the spindle speed time to settle near its setpoint of 1500. They also bring
  // seq to 30, so the first document has seq 1.
  for (int i = 0; i < 30; ++i) before = m.DataDocument(i);
  EXPECT_NEAR(before["values"]["spindleSpeed"].get<double>(), 1500, 30);
  EXPECT_EQ(before["values"]["conveyorRunning"], true);
  EXPECT_EQ(before["seq"], 30);

  ASSERT_TRUE(m.AnswerRequest(
                   kControlRequestTopic,
                   R"({"id":"c","params":{"spindleSpeedSetpoint":600,"conveyorRunning":false}})", 0)
                  .ok());
  Json after;
  // Again thirty ticks, so the speed can move from about 1500 to within 30 of the new setpoint.
  // The conveyor speed must be exactly 0 by then.
  for (int i = 0; i < 30; ++i) after = m.DataDocument(100 + i);
  EXPECT_EQ(after["values"]["spindleSpeedSetpoint"], 600);
  EXPECT_NEAR(after["values"]["spindleSpeed"].get<double>(), 600, 30);
  EXPECT_EQ(after["values"]["conveyorSpeed"], 0);
  // One more tick with the belt stopped must leave the part count as it was.
  Json later = m.DataDocument(200);
  EXPECT_EQ(later["values"]["partsProduced"],
            after["values"]["partsProduced"]);  // the belt stands still

  auto status = m.AnswerRequest(kPlcStatusRequestTopic, R"({"id":"s"})", 0);
  ASSERT_TRUE(status.ok());
  // The second PLC's state follows conveyorRunning, which the control request above set to false.
  EXPECT_EQ(status.value.document["plcs"][1]["state"], "STOP");
  auto all = m.AnswerRequest(kAllDataRequestTopic, R"({"id":"a"})", 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.document["values"],
            later["values"]);  // the current values, without a new tick
}

TEST(DeviceModelTest, UnanswerableRequestsAreRefused) {
  struct Case {
    std::string_view topic;
    const char* payload;
    const char* error;
  };
  // The first four rows are not JSON objects, though two of them are valid JSON. The next two are
  // objects whose id is absent or a number. The last two have a good id but a topic that takes no
  // requests, one of them a response topic.
  const Case cases[] = {
      {kAllDataRequestTopic, "", "the request is not a JSON object"},
      {kAllDataRequestTopic, "not json", "the request is not a JSON object"},
      {kAllDataRequestTopic, R"(["id"])", "the request is not a JSON object"},
      {kAllDataRequestTopic, "\"id\"", "the request is not a JSON object"},
      {kAllDataRequestTopic, R"({"params":{}})", "the request has no string \"id\""},
      {kPlcStatusRequestTopic, R"({"id":7})", "the request has no string \"id\""},
      {"mn/data", R"({"id":"x"})", "not a request topic: mn/data"},
      {"mn/allData/response", R"({"id":"x"})", "not a request topic: mn/allData/response"},
  };
  DeviceModel m("tw-test", 7);
  for (const auto& c : cases) {
    auto a = m.AnswerRequest(c.topic, c.payload, 0);
    ASSERT_FALSE(a.ok()) << c.payload;
    EXPECT_EQ(a.err.Text(), c.error) << c.payload;
  }
}

TEST(DeviceModelTest, PeriodicDocumentsCarryTheirMembers) {
  DeviceModel m("tw-test", 7);
  struct Case {
    Json doc;
    std::vector<const char*> members;
  };
  // AlarmDocument alternates between raising and clearing, so these two calls must come first and
  // in this order to form a pair with one alarmId.
  Json first_alarm = m.AlarmDocument(5);
  Json second_alarm = m.AlarmDocument(6);
  const Case cases[] = {
      {m.DataDocument(5), {"seq", "values"}},
      {first_alarm, {"alarmId", "code", "severity", "plc", "message", "active"}},
      {m.PlcStatusDocument(5), {"plcs"}},
      {m.ConfigUpdateDocument(5), {"configVersion", "changed", "config"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.doc["device"], "tw-test");
    EXPECT_TRUE(c.doc.contains("timestamp"));
    for (const char* member : c.members)
      EXPECT_TRUE(c.doc.contains(member)) << member << " in " << c.doc.dump();
  }
  // An alarm is raised, then cleared.
  EXPECT_EQ(first_alarm["alarmId"], second_alarm["alarmId"]);
  EXPECT_EQ(first_alarm["active"], true);
  EXPECT_EQ(second_alarm["active"], false);
  // The third call starts a new alarm, which needs an id of its own.
  EXPECT_NE(m.AlarmDocument(7)["alarmId"], first_alarm["alarmId"]);
}

}  // namespace
}  // namespace tarnwell::devicesim
