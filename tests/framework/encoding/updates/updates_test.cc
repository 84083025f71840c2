#include <gtest/gtest.h>

#include "common.pb.h"
#include "framework/encoding/updates/action_response.h"
#include "framework/encoding/updates/deltas.h"
#include "framework/encoding/updates/update_builder.h"
#include "framework/timer/clock.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::updates {
namespace {

google::protobuf::Value Text(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

// Decodes the bytes in the delta's value field. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
api::ValueUpdated Inner(const gateway::Delta& d) {
  api::ValueUpdated u;
  EXPECT_TRUE(u.ParseFromString(d.value()));
  return u;
}

TEST(DeltaTest, TimedDeltaCarriesIdTypeAndEncodedValue) {
  gateway::Delta d = CreateTimedDelta(7, "data", 1234, gateway::Delta::READ, Text("x"));
  EXPECT_EQ(d.id().thingid(), 7u);
  EXPECT_EQ(d.id().name(), "data");
  EXPECT_EQ(d.type(), gateway::Delta::READ);
  api::ValueUpdated inner = Inner(d);
  EXPECT_EQ(inner.timestamp(), 1234);
  EXPECT_EQ(inner.value().string_value(), "x");
}

TEST(DeltaTest, TimestampZeroIsLeftOutOfTheEncoding) {
  gateway::Delta d = CreateTimedDelta(1, "p", 0, gateway::Delta::WROTE, Text("v"));
  api::ValueUpdated expected;
  *expected.mutable_value() = Text("v");
  // The expected message has no timestamp set, so equal bytes prove that a zero timestamp adds
  // nothing to the encoding. A reader gets 0 back in both cases.
  EXPECT_EQ(d.value(), expected.SerializeAsString());
}

TEST(DeltaTest, DeltaWithoutValueHoldsOnlyTheCurrentTimestamp) {
  const int64_t before = timer::UnixMilli();
  gateway::Delta d = CreateDelta(3, "p", gateway::Delta::READ);
  const int64_t after = timer::UnixMilli();
  api::ValueUpdated inner = Inner(d);
  EXPECT_FALSE(inner.has_value());
  EXPECT_GE(inner.timestamp(), before);
  EXPECT_LE(inner.timestamp(), after);
  api::ValueUpdated only_time;
  only_time.set_timestamp(inner.timestamp());
  EXPECT_EQ(d.value(), only_time.SerializeAsString());
}

TEST(UpdateBuilderTest, EmptyBuilderGivesNoDeltas) {
  auto b = UpdateBuilder();
  EXPECT_EQ(b.Get().deltas_size(), 0);
}

TEST(UpdateBuilderTest, DeltasAreAppendedInOrder) {
  auto b = UpdateBuilder();
  api::ID a, c;
  a.set_thingid(1);
  a.set_name("a");
  c.set_thingid(1);
  c.set_name("c");
  const int64_t before = timer::UnixMilli();
  b.AddTimedDelta(a, 99, gateway::Delta::WROTE, Text("first"));
  b.AddDelta(c, gateway::Delta::READ, Text("second"));
  // Get returns the builder's own Update, so the move takes the deltas out and the builder is not
  // used after this.
  gateway::Update u = std::move(b.Get());
  ASSERT_EQ(u.deltas_size(), 2);
  EXPECT_EQ(u.deltas(0).id().name(), "a");
  EXPECT_EQ(u.deltas(0).type(), gateway::Delta::WROTE);
  EXPECT_EQ(Inner(u.deltas(0)).timestamp(), 99);
  EXPECT_EQ(Inner(u.deltas(0)).value().string_value(), "first");
  EXPECT_EQ(u.deltas(1).id().name(), "c");
  // AddDelta takes no time and stamps the current one, so there is just a lower bound here, while
  // AddTimedDelta kept its 99 exactly.
  EXPECT_GE(Inner(u.deltas(1)).timestamp(), before);
  EXPECT_EQ(Inner(u.deltas(1)).value().string_value(), "second");
}

TEST(ActionResponseTest, EncodesActionIdStatusTimeAndOutput) {
  const int64_t before = timer::UnixMilli();
  // The thing id 5 and the name "allData" form the outer id, while "req-1" goes into the encoded
  // ActionExecuted together with status, time and output.
  gateway::ActionResponse r =
      CreateActionResponse(5, "req-1", "allData", api::FAILURE, std::string("boom"));
  const int64_t after = timer::UnixMilli();
  EXPECT_EQ(r.id().thingid(), 5u);
  EXPECT_EQ(r.id().name(), "allData");
  api::ActionExecuted e;
  ASSERT_TRUE(e.ParseFromString(r.actionexecuted()));
  EXPECT_EQ(e.action_id(), "req-1");
  EXPECT_EQ(e.status(), api::FAILURE);
  EXPECT_EQ(e.output().string_value(), "boom");
  EXPECT_GE(e.timestamp(), before);
  EXPECT_LE(e.timestamp(), after);
}

TEST(ActionResponseTest, NativeValuesAreConverted) {
  google::protobuf::Struct doc;
  (*doc.mutable_fields())["n"].set_number_value(2);
  // The output may be a native value or a protobuf message. This Struct is moved in and comes back
  // as a struct value inside the encoded result.
  gateway::ActionResponse r =
      CreateActionResponse(1, "id", "plcStatus", api::SUCCESS, std::move(doc));
  api::ActionExecuted e;
  ASSERT_TRUE(e.ParseFromString(r.actionexecuted()));
  EXPECT_EQ(e.output().struct_value().fields().at("n").number_value(), 2);
}

}  // namespace
}  // namespace tarnwell::updates
