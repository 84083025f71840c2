// Enum value names and numbers.

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/enum_names.h"

namespace tarnwell::protocol {
namespace {

TEST(EnumNamesTest, NameForNumberFallsBackToDigits) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Proto3 enums can hold numbers that have no name, so 9 and -2 come back as digits, sign
  // included. Names carry no enum prefix, which is why two different enums both yield "UNKNOWN".
  const Case cases[] = {
      {EnumName(api::UNKNOWN), "UNKNOWN"},
      {EnumName(api::CANCELED), "CANCELED"},
      {EnumName(static_cast<api::ResponseStatus>(9)), "9"},
      {EnumName(static_cast<api::ResponseStatus>(-2)), "-2"},
      {EnumName(gateway::ComState::TERMINATED), "TERMINATED"},
      {EnumName(gateway::Delta::READ), "READ"},
      {EnumName(gateway::CommandRequest::UPDATE_PROPERTY), "UPDATE_PROPERTY"},
      {EnumName(gateway::CommandRequest::UNKNOWN), "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The template argument selects the enum whose names are searched. The result is an optional, so a
// failed lookup is nullopt and cannot be mistaken for the value numbered zero; "READY" fails here
// because the lookup stays within ResponseStatus.
TEST(EnumNamesTest, NumberForName) {
  EXPECT_EQ(EnumValue<api::ResponseStatus>("REJECTED"), api::REJECTED);
  EXPECT_EQ(EnumValue<gateway::ComState::ComStatus>("INITIALIZE"), gateway::ComState::INITIALIZE);
  EXPECT_EQ(EnumValue<gateway::CommandRequest::CommandType>("DELETE_THING"),
            gateway::CommandRequest::DELETE_THING);
  EXPECT_EQ(EnumValue<api::ResponseStatus>("rejected"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(EnumValue<api::ResponseStatus>("READY"), std::nullopt);     // a name of another enum
  EXPECT_EQ(EnumValue<api::ResponseStatus>(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::protocol
