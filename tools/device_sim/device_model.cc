/*
 * Simulates a small machine and builds the JSON documents it sends. DataDocument advances the
 * physical state by one step per call, however much time has passed; now_ms serves only as the
 * timestamp. AlarmDocument and ConfigUpdateDocument advance their own counters, and
 * PlcStatusDocument only reads state. AnswerRequest reports the current state without a simulation
 * step, and for control requests passes the parameters to Control, whose new setpoints take effect
 * gradually over later DataDocument calls.
 */
#include "tools/device_sim/device_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnwell::devicesim {

namespace {

// Applied to reported values only; the state itself keeps full precision, so rounding errors do
// not build up from step to step.
double Round1(double v) { return std::round(v * 10.0) / 10.0; }

struct AlarmKind {
  const char* code;
  const char* severity;
  const char* plc;
  const char* message;
};

// AlarmDocument picks entries by index modulo the size, so inserting or reordering entries changes
// which code belongs to an alarm number.
constexpr std::array<AlarmKind, 4> kAlarms = {{
    {"LUBE_LOW", "warning", "press", "Lubricant level low at the spindle bearing"},
    {"FILTER_CLOGGED", "warning", "press", "Hydraulic filter clogged: differential pressure high"},
    {"JAM", "critical", "conveyor", "Part jam detected at station 3"},
    {"DOOR_OPEN", "info", "press", "Safety door opened during operation"},
}};

}  // namespace

DeviceModel::DeviceModel(std::string name, uint64_t seed) : name_(std::move(name)), rng_(seed) {}

// Every call advances rng_, so adding or reordering calls changes all later values for the same
// seed.
double DeviceModel::Noise(double amplitude) {
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  return d(rng_);
}

Json DeviceModel::Values() const {
  Json v = Json::object();
  v["spindleSpeed"] = Round1(spindle_speed_);
  v["spindleSpeedSetpoint"] = spindle_setpoint_;
  v["motorTemperature"] = Round1(motor_temperature_);
  v["hydraulicPressure"] = Round1(hydraulic_pressure_);
  v["conveyorSpeed"] = Round1(conveyor_speed_);
  v["conveyorSpeedSetpoint"] = conveyor_setpoint_;
  v["conveyorRunning"] = conveyor_running_;
  v["partsProduced"] = parts_produced_;
  return v;
}

Json DeviceModel::Plcs() const {
  Json plcs = Json::array();
  Json press = Json::object();
  press["name"] = "press";
  press["model"] = "TW-PLC 1500";
  press["state"] = "RUN";
  // A spindle speed of 1200 gives 8.0 + 1.2 = 9.2.
  press["cycleTimeMs"] = Round1(8.0 + spindle_speed_ / 1000.0);
  press["errors"] = 0;
  plcs.push_back(std::move(press));
  Json conveyor = Json::object();
  conveyor["name"] = "conveyor";
  conveyor["model"] = "TW-PLC 1200";
  conveyor["state"] = conveyor_running_ ? "RUN" : "STOP";
  conveyor["cycleTimeMs"] = 4.0;
  conveyor["errors"] = 0;
  plcs.push_back(std::move(conveyor));
  return plcs;
}

Json DeviceModel::DataDocument(int64_t now_ms) {
  // Closes 30% of the gap per step: from 1000 towards 1200 the speed moves to 1060, give or take
  // up to 4 of noise.
  spindle_speed_ += (spindle_setpoint_ - spindle_speed_) * 0.3 + Noise(4);
  // With a setpoint near zero the noise could push the speed below zero.
  spindle_speed_ = std::max(0.0, spindle_speed_);
  // Follows the speed just computed: at 1200 the target is 35 + 24 = 59, approached by a tenth of
  // the gap per step.
  double target_temperature = 35 + spindle_speed_ / 50.0;
  motor_temperature_ += (target_temperature - motor_temperature_) * 0.1 + Noise(0.3);
  hydraulic_pressure_ = 180 + Noise(3);
  double conveyor_target = conveyor_running_ ? conveyor_setpoint_ : 0;
  conveyor_speed_ += (conveyor_target - conveyor_speed_) * 0.5;
  // Halving the gap would only creep towards the target, so a small remainder is snapped to it.
  // After a stop at speed 12, the eighth step leaves 0.047, which becomes 0, and no more parts are
  // added.
  if (std::fabs(conveyor_speed_ - conveyor_target) < 0.05) conveyor_speed_ = conveyor_target;
  part_fraction_ += conveyor_speed_ / 6.0;  // one part per 6 m of belt
  // Only whole parts are counted and the fraction is carried over. At speed 15 each step adds 2.5,
  // so starting from no fraction the count grows by 2, then by 3.
  int64_t whole = static_cast<int64_t>(part_fraction_);
  parts_produced_ += whole;
  part_fraction_ -= static_cast<double>(whole);

  Json d = Json::object();
  d["device"] = name_;
  d["timestamp"] = now_ms;
  d["seq"] = ++seq_;
  d["values"] = Values();
  return d;
}

Json DeviceModel::AlarmDocument(int64_t now_ms) {
  // Raise an alarm, clear it on the next call, then go on with the next kind.
  const AlarmKind& a = kAlarms[static_cast<size_t>(alarm_index_) % kAlarms.size()];
  // With alarm_index_ at 4 and no alarm active, this call raises A-1004 with the first kind,
  // LUBE_LOW, and the next call clears it.
  alarm_active_ = !alarm_active_;
  Json d = Json::object();
  d["device"] = name_;
  d["timestamp"] = now_ms;
  d["alarmId"] = "A-" + std::to_string(1000 + alarm_index_);
  d["code"] = a.code;
  d["severity"] = a.severity;
  d["plc"] = a.plc;
  d["message"] = a.message;
  d["active"] = alarm_active_;
  // The index moves on only after the clearing document, so that raising and clearing share one
  // alarmId and code.
  if (!alarm_active_) ++alarm_index_;
  return d;
}

Json DeviceModel::PlcStatusDocument(int64_t now_ms) {
  Json d = Json::object();
  d["device"] = name_;
  d["timestamp"] = now_ms;
  d["plcs"] = Plcs();
  return d;
}

Json DeviceModel::ConfigUpdateDocument(int64_t now_ms) {
  ++config_version_;
  // Switching between two values makes the interval differ from the previous one each time, so
  // "changed" is true to the content.
  sample_interval_ms_ = sample_interval_ms_ == 1000 ? 500 : 1000;
  Json config = Json::object();
  config["sampleIntervalMs"] = sample_interval_ms_;
  config["plcs"] = Json::array({"press", "conveyor"});
  Json d = Json::object();
  d["device"] = name_;
  d["timestamp"] = now_ms;
  d["configVersion"] = config_version_;
  d["changed"] = Json::array({"sampleIntervalMs"});
  d["config"] = std::move(config);
  return d;
}

// Applies the control parameters; fills "applied" and "rejected" of the answer and
// returns the status text.
Json DeviceModel::Control(const Json& params, Json& answer) {
  Json applied = Json::object();
  Json rejected = Json::object();
  // Each parameter is judged on its own and nothing is rolled back. A conveyorSpeedSetpoint of 40
  // sent with conveyorRunning true is rejected as out of range 0..30, yet the conveyor is switched
  // on and the status is "partial".
  for (const auto& item : params.items()) {
    // Named references, not a structured binding: clang 14 cannot capture bindings in a lambda.
    const std::string& name = item.key();
    const Json& value = item.value();
    // Both bounds are inclusive. NaN compares false with either, so it needs its own test. The
    // target is written only once the value has passed, so a rejected one leaves the state as it
    // was.
    auto number_in = [&](double lo, double hi, double* target) {
      if (!value.is_number()) {
        rejected[name] = "must be a number";
      } else if (double v = value.get<double>(); v < lo || v > hi || std::isnan(v)) {
        rejected[name] = "out of range " + std::to_string(static_cast<int>(lo)) + ".." +
                         std::to_string(static_cast<int>(hi));
      } else {
        *target = v;
        applied[name] = value;
      }
    };
    if (name == "spindleSpeedSetpoint") {
      number_in(0, 3000, &spindle_setpoint_);
    } else if (name == "conveyorSpeedSetpoint") {
      number_in(0, 30, &conveyor_setpoint_);
    } else if (name == "conveyorRunning") {
      if (value.is_boolean()) {
        conveyor_running_ = value.get<bool>();
        applied[name] = value;
      } else {
        rejected[name] = "must be true or false";
      }
    } else {
      rejected[name] = "unknown variable";
    }
  }
  // An empty params object rejects nothing and therefore counts as "ok".
  std::string status = rejected.empty() ? "ok" : (applied.empty() ? "rejected" : "partial");
  answer["applied"] = std::move(applied);
  answer["rejected"] = std::move(rejected);
  return status;
}

Result<DeviceModel::Answer> DeviceModel::AnswerRequest(std::string_view topic,
                                                       std::string_view payload, int64_t now_ms) {
  constexpr std::string_view kSuffix = "/request";
  bool known = topic == kAllDataRequestTopic || topic == kPlcStatusRequestTopic ||
               topic == kControlRequestTopic;
  // An error result means that there is no answer to send. Without a string id an answer could not
  // be matched to its request, whereas bad control params still get a document, with status
  // "error".
  if (!known) return {{}, Error("not a request topic: " + std::string(topic))};

  Json request = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object())
    return {{}, Error("the request is not a JSON object")};
  auto id = request.find("id");
  if (id == request.end() || !id->is_string())
    return {{}, Error("the request has no string \"id\"")};

  Answer a;
  a.id = id->get<std::string>();
  // Only the length of the suffix is cut, so each accepted topic must end in it:
  // "mn/control/request" becomes "mn/control/response".
  a.topic = std::string(topic.substr(0, topic.size() - kSuffix.size())) + "/response";
  Json& doc = a.document;
  doc = Json::object();
  doc["id"] = a.id;
  auto version = request.find("version");
  doc["version"] = version != request.end() ? *version : Json("");
  // Set early to fix its place in the output, as Json keeps insertion order; the control branch
  // overwrites the value.
  doc["status"] = "ok";
  doc["device"] = name_;
  doc["timestamp"] = now_ms;
  if (topic == kAllDataRequestTopic) {
    doc["values"] = Values();
  } else if (topic == kPlcStatusRequestTopic) {
    doc["plcs"] = Plcs();
  } else {
    auto params = request.find("params");
    if (params == request.end() || !params->is_object()) {
      doc["status"] = "error";
      doc["error"] = "\"params\" must be an object of variable names and values";
    } else {
      // Control adds members to doc, which may move the existing ones. Since C++17 the right side
      // of an assignment is evaluated first, so the reference to "status" is taken after that.
      doc["status"] = Control(*params, doc);
    }
  }
  return {std::move(a), {}};
}

}  // namespace tarnwell::devicesim
