#pragma once
// TarnwellDevice: one Tarnwell device reached through the MQTT broker that runs on it.
//
// Created by New for a thing the gateway announced, or empty by Model (the item model of the
// agent's device store, never connected). Driven through the Device interface (device.h).
//
// Link. Connect creates a new MQTT client (MqttLink) with a fresh client identifier and waits
// for the first connection. After every established connection the device creates a new
// subscription context (child of the device context), subscribes the topics of its declared
// properties (QoS 1) and starts the relay thread of that connection, then reports "online"
// ("MQTT connection established"). A lost connection cancels the subscription context, reports
// "error" ("MQTT connection lost: trying to reconnect") and the link reconnects by itself,
// logging "Trying to recover MQTT connection" before every attempt, until it succeeds or
// Disconnect is called. When the device context ends (the agent's context ended), the relay
// logs "Device terminated" and the connection's subscriptions are dropped.
//
// Locking. One reader/writer lock guards every field. It is held only for a read or a
// replacement, except that Connect and Disconnect hold it for their whole run. Code run by
// the MQTT client while delivering a message never takes it; the connection callbacks run on
// the link's own thread and may wait for it (the established callback so completes only after
// a running Connect has returned).
//
// Lifetime. Whoever drops the last reference (never a thread of the device's own) destroys it:
// the destructor closes the link, ends the device context and joins the device's threads.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "device/configuration.h"
#include "device/device.h"
#include "device/task_group.h"
#include "device/timing.h"
#include "framework/kit/context.h"
#include "framework/kit/error.h"
#include "framework/rpc/gateway/services/service.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::device {

class MqttLink;
class RelaySink;

class TarnwellDevice final : public Device {
 public:
  // The empty device of Model(): thing id 0, no contexts, no sender, no properties.
  TarnwellDevice();
  // A device for the thing, its context a child of `ctx`, reporting through `sender`.
  TarnwellDevice(uint64_t thingId, const Context& ctx, std::shared_ptr<services::Service> sender,
                 Timings timings = DefaultTimings());
  ~TarnwellDevice() override;
  TarnwellDevice(const TarnwellDevice&) = delete;
  TarnwellDevice& operator=(const TarnwellDevice&) = delete;

  // Device.
  bool AutoReconnect() override;
  Result<google::protobuf::Struct> ConfigurationValue() override;
  Error Connect() override;
  Error DeleteProperty(const std::string& name) override;
  Error Disconnect() override;
  void EnableAutoReconnect(bool enable) override;
  Result<gateway::Property> FindProperty(const std::string& name) override;
  bool IsConnected() override;
  Result<google::protobuf::Value> PassiveRequest(std::string_view action,
                                                 const google::protobuf::Value* input) override;
  Result<bool> SaveConfiguration(const gateway::Config& config) override;
  Result<bool> SaveProperty(const gateway::Property& property) override;
  void Subscribe() override;
  uint64_t ThingId() override;
  Result<bool> UpdateAttributes(const google::protobuf::Struct* attributes) override;
  Error WriteProperty(const gateway::Write& write) override;

  // The device's lock. Holding it blocks the connection callbacks, so never hold it across
  // a call of this device's operations (they take it themselves).
  void Lock() { mtx_.lock(); }
  void Unlock() { mtx_.unlock(); }
  void RLock() { mtx_.lock_shared(); }
  void RUnlock() { mtx_.unlock_shared(); }
  // A locker whose Lock and Unlock take and release the read lock.
  class ReadLocker {
   public:
    explicit ReadLocker(TarnwellDevice& d) : d_(d) {}
    void Lock() { d_.RLock(); }
    void Unlock() { d_.RUnlock(); }

   private:
    TarnwellDevice& d_;
  };
  ReadLocker RLocker() { return ReadLocker(*this); }

 private:
  // What the relay of one established connection works with, captured when it starts.
  struct RelayScope {
    uint64_t thingId = 0;
    std::shared_ptr<services::Service> sender;
    Context devCtx;
    Context subCtx;
    std::vector<std::string> topics;  // one per stored property that has a topic
  };

  // Connection callbacks, called by the link on its own thread.
  void OnConnectionEstablished(MqttLink& client);
  void OnConnectionLost(MqttLink& client, const Error& cause);
  void OnReconnect(MqttLink& client);

  // Topics of the stored properties; called with mtx_ held.
  std::vector<std::string> SubscribedTopicsLocked() const;
  // Subscribes the scope's topics with handlers bound to a new relay.
  static std::shared_ptr<RelaySink> StartRelay(MqttLink& client, const RelayScope& scope);
  // The relay's lifecycle: waits until the connection or the device ends, then closes the relay.
  static void RunRelay(const RelayScope& scope, const std::shared_ptr<RelaySink>& sink);

  // Constant after construction.
  const uint64_t id_ = 0;
  const Context devCtx_;  // the device context; Background for Model()
  const Timings timings_;

  mutable std::shared_mutex mtx_;
  std::optional<Context> subCtx_;                       // guarded by mtx_
  std::optional<google::protobuf::Struct> attributes_;  // guarded by mtx_
  std::map<std::string, gateway::Property> properties_;  // guarded by mtx_
  std::shared_ptr<services::Service> sender_;           // guarded by mtx_
  std::shared_ptr<MqttLink> client_;                    // guarded by mtx_
  std::optional<Configuration> config_;                 // guarded by mtx_
  bool reconnect_ = false;                              // guarded by mtx_

  TaskGroup relays_;  // one relay thread per established connection
};

// Creates the device of the thing `id` (its thing id), its context a child of `ctx`, reporting
// through `sender`. The error is always none.
Result<std::shared_ptr<Device>> New(const api::ID& id, const Context& ctx,
                                    std::shared_ptr<services::Service> sender);
// The same with other time limits (tests and tools).
Result<std::shared_ptr<Device>> New(const api::ID& id, const Context& ctx,
                                    std::shared_ptr<services::Service> sender, const Timings& timings);

// An empty device: the item model of the agent's device store. Never connected.
std::shared_ptr<TarnwellDevice> Model();

}  // namespace tarnwell::device
