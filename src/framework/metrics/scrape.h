#pragma once
// Scrape: the whole /metrics answer of the agent: build, process, gateway connection, things.

#include <string>

#include "framework/metrics/gateway_metrics.h"
#include "framework/metrics/process_metrics.h"
#include "framework/metrics/thing_tally.h"

namespace tarnwell::metrics {

std::string Scrape(const BuildInfo& build, const GatewayMetrics& gateway = Gateway(),
                   const ThingTallies& things = Things());

}  // namespace tarnwell::metrics
