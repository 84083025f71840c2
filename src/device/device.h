#pragma once
// Device: one thing of this technology, as the device agent drives it.
//
// A device records what the gateway declares about its thing (attributes, configuration,
// properties), owns the MQTT link to the device's broker, relays what the device publishes to
// the gateway as property values and runs the request/response exchanges behind the actions
// "allData", "plcStatus" and "control". Its one implementation is TarnwellDevice, created with
// New (tarnwell_device.h).
//
// Thread safety: every operation may be called from any thread. Connect (up to ConnectTimeout)
// and Disconnect (up to twice CloseTimeout) hold no lock while they wait for the network, so
// other operations of the same device do not wait for them; callers run Connect and Disconnect
// of one device one at a time. The agent issues
// SaveConfiguration, SaveProperty and UpdateAttributes for one device one at a time, and runs
// at most one exchange per action of a device at a time.
// Every "changed" result is true when the call replaced what was stored, false when an equal
// value was already stored.

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "framework/kit/context.h"
#include "base/error.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::device {

class Device {
 public:
  virtual ~Device() = default;

  // The reconnect flag: set when the platform asked for the device to be connected, cleared when
  // it asked for it to be disconnected. It does not influence the link's own reconnection.
  virtual bool AutoReconnect() = 0;
  // Not supported by this device: always fails with "not implemented".
  virtual Result<google::protobuf::Struct> ConfigurationValue() = 0;
  // Opens the MQTT link with the stored configuration: "configuration not found" without one,
  // "connection timeout" without an outcome within ConnectTimeout, "connection canceled" when
  // the device context ended (or Disconnect was called) first, else the client's error.
  // Callers Disconnect before they Connect again.
  virtual Error Connect() = 0;
  // Removes the stored property; "property '<name>' not found" when there is none.
  virtual Error DeleteProperty(const std::string& name) = 0;
  // Closes the MQTT link and stops its reconnection.
  virtual void Disconnect() = 0;
  // Disconnect without waiting: the returned context ends once the link is closed. Lets the
  // agent close all its devices in parallel.
  virtual Context BeginDisconnect() = 0;
  // Ends the session the device's broker keeps for the thing's links, when links keep one
  // (link_session.h): a connect with a clean session and the same client identifier, then a
  // disconnect, at most ConnectTimeout plus CloseTimeout. Called after Disconnect, when the
  // platform deleted the thing or disconnected it; nothing to do otherwise. Never fails.
  virtual void EndSession() = 0;
  virtual void EnableAutoReconnect(bool enable) = 0;
  // A copy of the stored property; "property '<name>' not found" when there is none.
  virtual Result<gateway::Property> FindProperty(const std::string& name) = 0;
  // True while the link is connected and while it is reconnecting after a loss.
  virtual bool IsConnected() = 0;
  // One request/response exchange with the device for "allData", "plcStatus" or "control";
  // `input` (may be null) is the action's input. On success the device's answer as a struct
  // value; on failure an empty Value and the error. Waits at most RequestTimeout for the answer.
  virtual Result<google::protobuf::Value> PassiveRequest(std::string_view action,
                                                         const google::protobuf::Value* input) = 0;
  // Decodes and stores the device configuration; the link is not touched.
  virtual Result<bool> SaveConfiguration(const gateway::Config& config) = 0;
  // Stores a declared property under the name in its id; true when it changed.
  virtual bool SaveProperty(const gateway::Property& property) = 0;
  // The relay of the current connection; started by the link itself at every established
  // connection, never by the agent. Returns when that connection or the device ends.
  virtual void Subscribe() = 0;
  virtual uint64_t ThingId() = 0;
  // Stores the thing's attributes; `attributes` may be null (absent). True when they changed.
  virtual bool UpdateAttributes(const google::protobuf::Struct* attributes) = 0;
  // Stores a written value in the declared property; "property <name> not found" when the
  // property was not declared.
  virtual Error WriteProperty(const gateway::Write& write) = 0;
};

}  // namespace tarnwell::device
