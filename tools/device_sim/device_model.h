#pragma once
// DeviceModel: the simulated machine behind one Tarnwell device, and the documents the
// device publishes about it.
//
// The machine is a press with a spindle and a conveyor, watched by two PLCs ("press" and
// "conveyor"). Each DataDocument advances it by one tick: the spindle follows its speed
// set-point, the motor warms with the speed, the conveyor moves parts while it runs.
// The "control" request changes the set-points; the next documents show the effect.
//
// Topics and documents (all JSON objects carrying "device" and "timestamp", ms):
//   mn/data          {"seq", "values": {spindleSpeed, spindleSpeedSetpoint, motorTemperature,
//                     hydraulicPressure, conveyorSpeed, conveyorSpeedSetpoint, conveyorRunning,
//                     partsProduced}}
//   mn/alarm         {"alarmId", "code", "severity", "plc", "message", "active"}
//   mn/plcStatus     {"plcs": [{"name", "model", "state", "cycleTimeMs", "errors"}, ...]}
//   mn/configUpdate  {"configVersion", "changed": [...], "config": {...}}
// Requests arrive on mn/<action>/request with a string "id" and are answered on
// mn/<action>/response with the same "id" and the request's "version":
//   allData    {"id", "version", "status": "ok", "device", "timestamp", "values": {...}}
//   plcStatus  {"id", "version", "status": "ok", "device", "timestamp", "plcs": [...]}
//   control    {"id", "version", "status": "ok" | "partial" | "rejected" | "error", "device",
//               "timestamp", "applied": {...}, "rejected": {name: reason}}  (or "error": text)
//   control params: spindleSpeedSetpoint (0..3000 rpm), conveyorSpeedSetpoint (0..30 m/min),
//                   conveyorRunning (true/false)
// Not thread-safe: one thread drives a model.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/common/value_json.h"

namespace tarnwell::devicesim {

using sim::Json;

inline constexpr std::string_view kDataTopic = "mn/data";
inline constexpr std::string_view kAlarmTopic = "mn/alarm";
inline constexpr std::string_view kPlcStatusTopic = "mn/plcStatus";
inline constexpr std::string_view kConfigUpdateTopic = "mn/configUpdate";
inline constexpr std::string_view kAllDataRequestTopic = "mn/allData/request";
inline constexpr std::string_view kPlcStatusRequestTopic = "mn/plcStatus/request";
inline constexpr std::string_view kControlRequestTopic = "mn/control/request";

class DeviceModel {
 public:
  DeviceModel(std::string name, uint64_t seed);

  const std::string& Name() const { return name_; }

  Json DataDocument(int64_t now_ms);  // advances the machine one tick
  Json AlarmDocument(int64_t now_ms);
  Json PlcStatusDocument(int64_t now_ms);
  Json ConfigUpdateDocument(int64_t now_ms);

  struct Answer {
    std::string topic;  // the response topic
    std::string id;     // the request's id
    Json document;
  };
  // Answers a request received on one of the three request topics. Fails (nothing is to
  // be published) when the topic is not a request topic or the payload is not a JSON
  // object with a string "id"; the error says which.
  Result<Answer> AnswerRequest(std::string_view topic, std::string_view payload, int64_t now_ms);

 private:
  Json Values() const;
  Json Plcs() const;
  Json Control(const Json& params, Json& answer);
  double Noise(double amplitude);

  std::string name_;
  std::mt19937_64 rng_;
  uint64_t seq_ = 0;
  double spindle_speed_ = 0;
  double spindle_setpoint_ = 1500;
  double motor_temperature_ = 38;
  double hydraulic_pressure_ = 180;
  double conveyor_speed_ = 0;
  double conveyor_setpoint_ = 12;
  bool conveyor_running_ = true;
  int64_t parts_produced_ = 0;
  double part_fraction_ = 0;
  int alarm_index_ = 0;
  bool alarm_active_ = false;
  int config_version_ = 1;
  int sample_interval_ms_ = 1000;
};

}  // namespace tarnwell::devicesim
