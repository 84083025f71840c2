// The record-keeping side of TarnwellDevice: no broker involved.

#include "device/tarnwell_device.h"

#include <gtest/gtest.h>

#include "device/device_fixture.h"
#include "device/errors.h"
#include "framework/wot/things/errors.h"
#include "protocol/equality.h"

namespace tarnwell::device::testing {
namespace {

class TarnwellDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Device> Make(uint64_t id = 7) {
    api::ID thing;
    thing.set_thingid(id);
    thing.set_name("press");
    return New(thing, ctx_, service_);
  }
  Context ctx_ = Context::WithCancel(Context::Background());
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
};

// Checks the starting state of a device made by New, and that Model gives a usable object with
// thing id 0 and no properties.
TEST_F(TarnwellDeviceTest, NewDeviceAndModel) {
  auto device = Make(42);
  EXPECT_EQ(device->ThingId(), 42u);
  EXPECT_FALSE(device->AutoReconnect());
  EXPECT_FALSE(device->IsConnected());
  device->EnableAutoReconnect(true);
  EXPECT_TRUE(device->AutoReconnect());
  device->EnableAutoReconnect(false);
  EXPECT_FALSE(device->AutoReconnect());

  auto model = Model();
  EXPECT_EQ(model->ThingId(), 0u);
  EXPECT_FALSE(model->IsConnected());
  EXPECT_EQ(model->FindProperty("data").err.Text(), "property 'data' not found");
}

TEST_F(TarnwellDeviceTest, ConfigurationValueIsNotImplemented) {
  auto got = Make()->ConfigurationValue();
  EXPECT_EQ(got.err.Text(), "not implemented");
  EXPECT_EQ(got.value.fields_size(), 0);
}

// The steps run on one device, so each result is relative to the configuration left by the step
// before. Dropping the version counts as a change: step 4 goes from "3.0" to none and returns
// true, step 5 repeats it and returns false.
TEST_F(TarnwellDeviceTest, SaveConfigurationTellsWhetherItChanged) {
  auto device = Make();
  struct Step {
    gateway::Config config;
    bool changed;
    std::string err;
  } steps[] = {
      {MakeConfig(7, "10.0.0.7", 1883), true, ""},
      {MakeConfig(7, "10.0.0.7", 1883), false, ""},
      {MakeConfig(7, "10.0.0.7", 1884), true, ""},
      {MakeConfig(7, "10.0.0.7", 1884, "3.0"), true, ""},
      {MakeConfig(7, "10.0.0.7", 1884, std::nullopt), true, ""},
      {MakeConfig(7, "10.0.0.7", 1884, std::nullopt), false, ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto got = device->SaveConfiguration(steps[i].config);
    EXPECT_EQ(got.value, steps[i].changed) << "step " << i;
    EXPECT_FALSE(got.err) << "step " << i << ": " << got.err;
  }
}

TEST_F(TarnwellDeviceTest, RefusedConfigurationKeepsTheStoredOne) {
  auto device = Make();
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(7, "10.0.0.7", 1883)).value);

  gateway::Config no_endpoint;
  (*no_endpoint.mutable_value()->mutable_fields())["sdkVersion"].set_string_value("2.1");
  gateway::Config fractional_port = MakeConfig(7, "10.0.0.7", 1883);
  (*(*fractional_port.mutable_value()->mutable_fields())["endpoint"]
        .mutable_struct_value()
        ->mutable_fields())["port"]
      .set_number_value(1883.5);
  gateway::Config spelled_endpoint;
  (*spelled_endpoint.mutable_value()->mutable_fields())["Endpoint"].mutable_struct_value();
  struct Case {
    gateway::Config config;
    std::string err;  // exact text, or empty to only require an error
  } cases[] = {
      {no_endpoint, "invalid configuration: 'endpoint' is missing"},
      {spelled_endpoint, "invalid configuration: 'endpoint' is missing"},
      {gateway::Config(), "source cannot be nil or empty"},
      {fractional_port, ""},
  };
  for (const auto& c : cases) {
    auto got = device->SaveConfiguration(c.config);
    EXPECT_FALSE(got.value);
    ASSERT_TRUE(got.err);
    if (!c.err.empty()) {
      EXPECT_EQ(got.err.Text(), c.err);
    }
  }
  // The first configuration is still the stored one.
  EXPECT_FALSE(device->SaveConfiguration(MakeConfig(7, "10.0.0.7", 1883)).value);
}

TEST_F(TarnwellDeviceTest, ConfigurationKeysInsideTheEndpointIgnoreLetterCase) {
  auto device = Make();
  gateway::Config c;
  auto& fields = *c.mutable_value()->mutable_fields();
  auto& endpoint = *fields["endpoint"].mutable_struct_value()->mutable_fields();
  endpoint["ADDRESS"].set_string_value("10.0.0.7");
  endpoint["Port"].set_number_value(1883);
  // This key lies outside the endpoint and is matched without regard to case as well, unlike
  // "endpoint" itself.
  fields["SDKVERSION"].set_string_value("2.1");
  ASSERT_TRUE(device->SaveConfiguration(c).value);
  // False means equal to what is stored, so the oddly spelled keys were read into the same
  // address, port and version as the usual ones.
  EXPECT_FALSE(device->SaveConfiguration(MakeConfig(7, "10.0.0.7", 1883, "2.1")).value);
}

TEST(ConfigurationTest, FullAddressAndEquality) {
  Configuration a;
  a.endpoint = Endpoint{"plc.local", 1883};
  EXPECT_EQ(a.endpoint.FullAddress(), "plc.local:1883");
  // A default endpoint has an empty address and port 0, and the colon is written all the same.
  EXPECT_EQ(Endpoint().FullAddress(), ":0");
  EXPECT_EQ(a.RequiredFields(), std::vector<std::string>{"endpoint"});
  Configuration b = a;
  EXPECT_TRUE(a == b);
  // The endpoints are still equal here, which shows that the comparison takes in the version too.
  b.sdk_version = "x";
  EXPECT_FALSE(a == b);
}

TEST_F(TarnwellDeviceTest, SavePropertyStoresByName) {
  auto device = Make();
  gateway::Property data = MakeProperty(7, "data");
  EXPECT_TRUE(device->SaveProperty(data));
  EXPECT_FALSE(device->SaveProperty(data));
  data.mutable_value()->set_number_value(3);
  EXPECT_TRUE(device->SaveProperty(data));
  EXPECT_TRUE(device->SaveProperty(MakeProperty(7, "alarm")));

  auto found = device->FindProperty("data");
  ASSERT_FALSE(found.err);
  EXPECT_TRUE(protocol::Equal(found.value, data));
}

TEST_F(TarnwellDeviceTest, UpdateAttributes) {
  auto device = Make();
  // Nothing stored yet: always a change, absent attributes too.
  EXPECT_TRUE(device->UpdateAttributes(nullptr));
  EXPECT_TRUE(device->UpdateAttributes(nullptr));
  auto attrs = Json(R"({"site":"north","line":3})");
  EXPECT_TRUE(device->UpdateAttributes(&attrs));
  auto same = Json(R"({"line":3,"site":"north"})");
  EXPECT_FALSE(device->UpdateAttributes(&same));
  auto other = Json(R"({"site":"south"})");
  EXPECT_TRUE(device->UpdateAttributes(&other));
  EXPECT_TRUE(device->UpdateAttributes(nullptr));
}

TEST_F(TarnwellDeviceTest, WriteProperty) {
  auto device = Make();
  gateway::Write write;
  write.mutable_id()->set_name("setpoint");
  write.mutable_value()->set_number_value(21.5);
  // This message has no quotes around the name, unlike those of FindProperty and DeleteProperty,
  // so the texts are not interchangeable.
  EXPECT_EQ(device->WriteProperty(write).Text(), "property setpoint not found");

  device->SaveProperty(MakeProperty(7, "setpoint"));
  // An Error that converts to false means success. The write goes to the stored property and needs
  // no connection, as the lookup below shows.
  EXPECT_FALSE(device->WriteProperty(write));
  auto found = device->FindProperty("setpoint");
  ASSERT_FALSE(found.err);
  EXPECT_EQ(found.value.value().number_value(), 21.5);
}

TEST_F(TarnwellDeviceTest, DeleteProperty) {
  auto device = Make();
  device->SaveProperty(MakeProperty(7, "alarm"));
  EXPECT_FALSE(device->DeleteProperty("alarm"));
  // The second deletion must fail, which proves that the first one removed the property.
  EXPECT_EQ(device->DeleteProperty("alarm").Text(), "property 'alarm' not found");
  EXPECT_EQ(device->FindProperty("alarm").err.Text(), "property 'alarm' not found");
}

TEST_F(TarnwellDeviceTest, LinkOperationsWithoutConfiguration) {
  auto device = Make();
  Error err = device->Connect();
  EXPECT_TRUE(err.Is(things::ErrThingConfigNotFound)) << err;
  EXPECT_FALSE(device->IsConnected());
  device->Disconnect();
  auto got = device->PassiveRequest("allData", nullptr);
  EXPECT_TRUE(got.err.Is(things::ErrThingConfigNotFound)) << got.err;
  EXPECT_TRUE(service_->States().empty());
}

TEST_F(TarnwellDeviceTest, RequestsThatFailBeforeReachingTheDevice) {
  auto device = Make();
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(7, "10.0.0.7", 1883)).value);
  google::protobuf::Value text, without_params;
  text.set_string_value("params");
  *without_params.mutable_struct_value() = Json(R"({"value":1})");
  struct Case {
    std::string action;
    const google::protobuf::Value* input;
    std::string err;
  } cases[] = {
      {"connect", nullptr, "invalid request"},
      {"ALLDATA", nullptr, "invalid request"},
      {"control", nullptr, "missing input request"},
      {"control", &text, "missing input request"},
      {"control", &without_params, "missing request params"},
      // Never connected: no subscription context to run an exchange in.
      {"allData", nullptr, "response not received"},
  };
  for (const auto& c : cases) {
    auto got = device->PassiveRequest(c.action, c.input);
    EXPECT_EQ(got.err.Text(), c.err) << c.action;
    EXPECT_EQ(got.value.kind_case(), google::protobuf::Value::KIND_NOT_SET);
  }
}

TEST_F(TarnwellDeviceTest, AnAddressTheClientCannotUseIsRefusedWithTheConfiguration) {
  // Refused when the configuration arrives, not later at connect time with a bare client error;
  // the device keeps no configuration and so cannot connect.
  auto device = Make();
  auto saved = device->SaveConfiguration(MakeConfig(7, "bad host name", 1883));
  EXPECT_TRUE(saved.err);
  EXPECT_FALSE(saved.value);
  Error err = device->Connect();
  EXPECT_TRUE(err);
  // A timeout here would mean that Connect had tried to reach the address instead of failing at
  // once.
  EXPECT_FALSE(err.Is(ErrConnectionTimeout));
  EXPECT_FALSE(device->IsConnected());
}

}  // namespace
}  // namespace tarnwell::device::testing
