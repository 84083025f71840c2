// Configuration conversion: a gateway Config (the bytes of the command) is converted into the
// device's record and into a record with every kind of field. Conversion either fails with a
// text or yields a record that passes its own checks, the same every time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/configuration.h"
#include "framework/wot/things/endpoint_checks.h"
#include "framework/wot/things/convert_config.h"
#include "fuzz/fuzz_checks.h"
#include "gateway/gateway.pb.h"
#include "protocol/decode.h"

using tarnwell::fuzz::Check;
namespace things = tarnwell::things;

namespace {

struct Inner {
  uint8_t U8 = 0;
  int8_t I8 = 0;
  std::vector<things::JsonField> JsonFields() { return {{"u8", U8}, {"i8", I8}}; }
};

struct Wide : things::Config {
  std::string Text;
  bool Flag = false;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
  Inner Nested;
  std::vector<int> List;
  std::map<std::string, Inner> Map;
  std::optional<uint32_t> Maybe;
  nlohmann::json Raw;
  std::vector<std::string> RequiredFields() const override { return {}; }
  std::vector<things::JsonField> JsonFields() override {
    return {{"text", Text}, {"flag", Flag},   {"u16", U16}, {"i32", I32},       {"u64", U64},
            {"i64", I64},   {"f32", F32},     {"f64", F64}, {"nested", Nested}, {"list", List},
            {"map", Map},   {"maybe", Maybe}, {"raw", Raw}};
  }
  std::string Dump() {
    nlohmann::json j = {
        {"text", Text}, {"flag", Flag}, {"u16", U16}, {"i32", I32},   {"u64", U64},
        {"i64", I64},   {"f32", F32},   {"f64", F64}, {"list", List}, {"maybe", Maybe.value_or(0)},
        {"raw", Raw}};
    j["nested"] = {Nested.u8, Nested.i8};
    for (const auto& [k, v] : Map) j["map"][k] = {v.u8, v.i8};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gateway::Config config;
  if (tarnwell::protocol::Decode(tarnwell::fuzz::AsText(data, size), &config)) return 0;

  tarnwell::device::Configuration record;
  tarnwell::Error err = things::ConvertConfig(&config, &record);
  if (!err) {
    Check(!things::CheckHost(record.endpoint.address, "a") &&
              !things::CheckPort(record.endpoint.port, "p"),
          "an accepted configuration has a usable endpoint", record.endpoint.FullAddress());
    tarnwell::device::Configuration again;
    Check(!things::ConvertConfig(&config, &again) && again == record, "conversion is repeatable");
  } else {
    Check(!err.Text().empty(), "a refusal has a text");
  }

  Wide a, b;
  tarnwell::Error errA = things::ConvertConfig(&config, &a);
  tarnwell::Error errB = things::ConvertConfig(&config, &b);
  Check(errA.Text() == errB.Text(), "conversion fails the same way every time", errA.Text());
  if (!errA) Check(a.Dump() == b.Dump(), "conversion fills the same record every time", a.Dump());
  return 0;
}
