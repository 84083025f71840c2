#include "framework/metrics/thing_tally.h"

#include <string>
#include <vector>

namespace tarnwell::metrics {

namespace {
constexpr std::string_view kDropNames[] = {"too_large", "not_decodable", "refused", "relay_closed",
                                           "call_failed"};
}  // namespace

std::string_view DropReasonName(DropReason r) { return kDropNames[static_cast<std::size_t>(r)]; }

bool ThingTally::SinceLastDocument(Clock::time_point now, Clock::duration* age) const {
  const int64_t last = last_document_ns_.load(std::memory_order_relaxed);
  if (last == 0) return false;
  *age = now - Clock::time_point(Clock::duration(last));
  if (*age < Clock::duration::zero()) *age = Clock::duration::zero();
  return true;
}

std::shared_ptr<ThingTally> ThingTallies::For(uint64_t thing_id) {
  MutexLock lk(mtx_);
  auto& slot = tallies_[thing_id];
  if (!slot) slot = std::make_shared<ThingTally>(thing_id);
  return slot;
}

void ThingTallies::Forget(uint64_t thing_id) {
  MutexLock lk(mtx_);
  tallies_.erase(thing_id);
}

void ThingTallies::Write(Exposition& out, ThingTally::Clock::time_point now) const {
  std::vector<std::shared_ptr<const ThingTally>> all;
  {
    MutexLock lk(mtx_);
    all.reserve(tallies_.size());
    for (const auto& [id, t] : tallies_) all.push_back(t);
  }
  std::vector<std::string> ids;
  ids.reserve(all.size());
  for (const auto& t : all) ids.push_back(std::to_string(t->ThingId()));

  out.Family("tarnwell_things", "gauge", "Things the agent keeps counts for.");
  out.Sample("tarnwell_things", static_cast<uint64_t>(all.size()));

  auto each = [&](std::string_view name, std::string_view type, std::string_view help,
                  auto&& sample) {
    out.Family(name, type, help);
    for (std::size_t i = 0; i < all.size(); ++i) sample(name, *all[i], ids[i]);
  };
  each("tarnwell_thing_link_up", "gauge", "1 while the device link (MQTT) is connected, else 0.",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         out.Sample(n, {{"thing_id", id}}, int64_t{t.IsLinkUp() ? 1 : 0});
       });
  each("tarnwell_thing_documents_received_total", "counter",
       "Documents the device's broker delivered to the relay.",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         out.Sample(n, {{"thing_id", id}}, t.ReceivedCount());
       });
  each("tarnwell_thing_documents_relayed_total", "counter", "Documents the gateway acknowledged.",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         out.Sample(n, {{"thing_id", id}}, t.RelayedCount());
       });
  each("tarnwell_thing_documents_dropped_total", "counter",
       "Documents that did not reach the gateway, by reason.",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         for (std::size_t r = 0; r < static_cast<std::size_t>(DropReason::kCount); ++r) {
           out.Sample(n, {{"thing_id", id}, {"reason", kDropNames[r]}},
                      t.DroppedCount(static_cast<DropReason>(r)));
         }
       });
  each("tarnwell_thing_decode_errors_total", "counter",
       "Documents that were not a JSON object (also dropped as not_decodable).",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         out.Sample(n, {{"thing_id", id}}, t.DroppedCount(DropReason::kNotDecodable));
       });
  each("tarnwell_thing_last_document_age_seconds", "gauge",
       "Seconds since the device's last document (absent before the first).",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         ThingTally::Clock::duration age;
         if (t.SinceLastDocument(now, &age))
           out.Sample(n, {{"thing_id", id}}, std::chrono::duration<double>(age).count());
       });
  each("tarnwell_thing_mqtt_reconnects_total", "counter",
       "Attempts to re-establish a lost device link.",
       [&](std::string_view n, const ThingTally& t, const std::string& id) {
         out.Sample(n, {{"thing_id", id}}, t.ReconnectCount());
       });
}

ThingTallies& Things() {
  static ThingTallies* const kInstance = new ThingTallies();  // never destroyed
  return *kInstance;
}

}  // namespace tarnwell::metrics
