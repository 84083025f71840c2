// Configuration conversion: a gateway Config (the bytes of the command) is converted into the
// device's record and into a record with every kind of field. Conversion either fails with a
// text or yields a record that passes its own checks, the same every time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "device/configuration.h"
#include "framework/wot/things/convert_config.h"
#include "framework/wot/things/endpoint_checks.h"
#include "fuzz/fuzz_checks.h"
#include "gateway/gateway.pb.h"
#include "protocol/decode.h"

using tarnwell::fuzz::Check;
namespace things = tarnwell::things;

namespace {

// Wide holds this both as a plain member and as a map value, so one narrow unsigned and one narrow
// signed integer are filled at both places.
struct Inner {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  std::vector<things::JsonField> JsonFields() { return {{"u8", u8}, {"i8", i8}}; }
};

struct Wide : things::Config {
  std::string text;
  bool flag = false;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  Inner nested;
  std::vector<int> list;
  std::map<std::string, Inner> map;
  std::optional<uint32_t> maybe;
  nlohmann::json raw;
  std::vector<std::string> RequiredFields() const override { return {}; }
  // DecodeJsonObject is handed nothing but this list, so its entries have to reach the members
  // themselves. A member added to Wide belongs here and in Dump; left out of Dump, a difference in
  // it would go unnoticed.
  std::vector<things::JsonField> JsonFields() override {
    return {{"text", text}, {"flag", flag},   {"u16", u16}, {"i32", i32},       {"u64", u64},
            {"i64", i64},   {"f32", f32},     {"f64", f64}, {"nested", nested}, {"list", list},
            {"map", map},   {"maybe", maybe}, {"raw", raw}};
  }
  // Records are compared by this text instead of member by member, which also works for a NaN:
  // nlohmann writes it as null, so it matches itself. An absent maybe and a present 0 give the
  // same text.
  std::string Dump() {
    nlohmann::json j = {
        {"text", text}, {"flag", flag}, {"u16", u16}, {"i32", i32},   {"u64", u64},
        {"i64", i64},   {"f32", f32},   {"f64", f64}, {"list", list}, {"maybe", maybe.value_or(0)},
        {"raw", raw}};
    // Two bare numbers make an array: u8 = 7 and i8 = -1 become [7,-1]. An empty map adds no "map"
    // key at all.
    j["nested"] = {nested.u8, nested.i8};
    for (const auto& [k, v] : map) j["map"][k] = {v.u8, v.i8};
    // By default dump throws on invalid UTF-8; the replace handler lets the comparison go on
    // whatever bytes the texts hold.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// The route the conversion takes without the JSON mapping, taken with it: the value is rendered
// as JSON text, read back and decoded into the record.
tarnwell::Error ThroughTheMapping(const gateway::Config& config, things::Config* to) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(config.value(), &text).ok()) {
    return tarnwell::Error("the mapping cannot render the value");
  }
  // With exceptions off, text that does not parse gives a discarded value, which becomes an Error
  // below.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return tarnwell::Error("the rendered value cannot be read back");
  if (tarnwell::Error err = things::DecodeJsonObject(object, to->JsonFields())) return err;
  return to->Validate();
}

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
  tarnwell::Error err_a = things::ConvertConfig(&config, &a);
  tarnwell::Error err_b = things::ConvertConfig(&config, &b);
  Check(err_a.Text() == err_b.Text(), "conversion fails the same way every time", err_a.Text());
  if (!err_a) Check(a.Dump() == b.Dump(), "conversion fills the same record every time", a.Dump());

  if (config.has_value() && !err_a.Text().starts_with("json: unsupported value")) {
    Wide c;
    tarnwell::Error err_c = ThroughTheMapping(config, &c);
    Check(err_a.Text() == err_c.Text(), "conversion fails as through the JSON mapping",
          err_a.Text() + " / " + err_c.Text());
    if (!err_a)
      Check(a.Dump() == c.Dump(), "conversion fills what the JSON mapping fills",
            a.Dump() + " / " + c.Dump());
  }
  return 0;
}
