#include "framework/metrics/scrape.h"

namespace tarnwell::metrics {

std::string Scrape(const BuildInfo& build, const GatewayMetrics& gateway,
                   const ThingTallies& things) {
  Exposition out;
  WriteBuildInfo(out, build);
  WriteProcessMetrics(out);
  gateway.Write(out);
  things.Write(out);
  return out.Take();
}

}  // namespace tarnwell::metrics
