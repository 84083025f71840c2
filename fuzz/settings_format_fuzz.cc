// One settings file format (chosen at build time by TARNWELL_FUZZ_FORMAT, its extension):
// a file either parses into a JSON object of valid UTF-8 texts, nested no deeper than the
// limit, or fails with a one-line error and no half-filled result; valid UTF-8 in gives valid
// UTF-8 out.

#include <string>

#include <nlohmann/json.hpp>

#include "framework/agent/settings/formats/config_format.h"
#include "fuzz/fuzz_checks.h"

using tarnwell::fuzz::Check;
using tarnwell::settings::formats::kMaxNesting;

namespace {

tarnwell::settings::formats::ParseFunc Parser() {
  for (const auto& f : tarnwell::settings::formats::SupportedFormats()) {
    if (f.extension == TARNWELL_FUZZ_FORMAT) return f.parse;
  }
  tarnwell::fuzz::Fail("no such format", TARNWELL_FUZZ_FORMAT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kParse = Parser();
  const std::string_view text = tarnwell::fuzz::AsText(data, size);
  auto r = kParse(text);
  if (r.err) {
    Check(r.value.is_null(), "a failed parse returns no settings");
    Check(!r.err.Text().empty(), "a failure has a text");
    return 0;
  }
  Check(r.value.is_object(), "the settings are an object");
  // Found without recursion: the checks below that recurse (dump, parse, compare) stay within
  // the limit instead of overflowing the target's own stack.
  Check(tarnwell::settings::formats::NestingDepth(r.value) <= kMaxNesting,
        "the settings nest no deeper than the limit");
  std::string dumped;
  try {
    dumped = r.value.dump();  // throws on a text that is not valid UTF-8
  } catch (const nlohmann::json::exception& e) {
    tarnwell::fuzz::Fail("the settings hold invalid UTF-8", e.what());
  }
  // The JSON of the settings reads back to the same settings.
  auto again = nlohmann::json::parse(dumped, nullptr, false);
  Check(!again.is_discarded(), "the settings' JSON reads back", dumped);
  Check(again.dump() == dumped, "the settings' JSON is stable", dumped);
  if (std::string_view(TARNWELL_FUZZ_FORMAT) == "json") {
    auto reparsed = kParse(dumped);
    Check(!reparsed.err && reparsed.value.dump() == dumped, "decode -> encode -> decode is stable",
          dumped);
  }
  return 0;
}
