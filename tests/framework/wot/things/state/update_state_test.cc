#include "framework/wot/things/state/update_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/encoding/proto/to_value.h"

namespace tarnwell::state {
namespace {

TEST(UpdateStateTest, ToValueHasExactlyStatusAndReason) {
  struct Case {
    UpdateState state;
    std::string status, reason;
  };
  const Case cases[] = {
      {{kOnline, "Connected", 1700000000000, true}, "online", "Connected"},
      {{kErrorStatus, "", 0, false}, "error", ""},
      {{Status("custom"), "x", -5, false}, "custom", "x"},
  };
  for (const Case& c : cases) {
    google::protobuf::Value v = c.state.ToValue();
    ASSERT_EQ(v.kind_case(), google::protobuf::Value::kStructValue);
    const auto& f = v.struct_value().fields();
    ASSERT_EQ(f.size(), 2u);
    ASSERT_EQ(f.at("status").kind_case(), google::protobuf::Value::kStringValue);
    ASSERT_EQ(f.at("reason").kind_case(), google::protobuf::Value::kStringValue);
    EXPECT_EQ(f.at("status").string_value(), c.status);
    EXPECT_EQ(f.at("reason").string_value(), c.reason);
  }
}

TEST(UpdateStateTest, StatusConvertsAsText) {
  EXPECT_EQ(proto::ToValue(kWarning).string_value(), "warning");
  EXPECT_EQ(kOffline.String(), "offline");
}

TEST(UpdateStateTest, OptionsApplyInOrder) {
  UpdateState s;
  s.status = kOnline;
  std::vector<Options> options{WithReason("first"), WithError(Error()), WithReason("50% done")};
  options[0](s);
  options[1](s);  // no error: the reason stays
  EXPECT_EQ(s.reason, "first");
  options[2](s);  // a fixed text, no formatting
  EXPECT_EQ(s.reason, "50% done");
  WithError(Error("connection refused"))(s);
  EXPECT_EQ(s.reason, "connection refused");
}

}  // namespace
}  // namespace tarnwell::state
