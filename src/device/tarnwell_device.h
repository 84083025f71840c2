#pragma once
// TarnwellDevice: one Tarnwell device reached through the MQTT broker that runs on it.
//
// Created by New for a thing the gateway announced, or empty by Model (the item model of the
// agent's device store, never connected). Driven through the Device interface (device.h).
//
// Link. Connect creates a new MQTT client (MqttLink) with a fresh client identifier and waits
// for the first connection (with kept sessions, see link_session.h: a stable identifier, a
// relay and message handlers in place before the connection, and the link closed as soon as
// the device context ends). After every established connection the device creates a new
// subscription context (child of the device context), subscribes the topics of its declared
// properties (QoS 1) with the handlers of a new relay (RelaySink), then reports "online"
// ("MQTT connection established"). A lost connection cancels the subscription context, reports
// "error" ("MQTT connection lost: trying to reconnect") and the link reconnects by itself,
// logging "Trying to recover MQTT connection" before every attempt, until it succeeds or
// Disconnect is called. When the device context ends (the agent's context ended), the relay
// logs "Device terminated" and the connection's subscriptions are dropped. A Connect still
// waiting when the device context ends gives up at once ("connection canceled") and closes its
// client.
//
// Threads. A device has no thread of its own: the connection callbacks and the relay run on the
// device links' loop thread (link_loop.h, mqtt_link.h) and on the TimerService's thread, and
// never wait there for anything but short locks.
//
// Locking. One reader/writer lock guards every field and is held only for a read or a
// replacement, never across I/O, so the connection callbacks never wait for a Connect or a
// Disconnect. Code run by the MQTT client while delivering a message never takes it. Callers
// run Connect and Disconnect of one device one at a time (a Disconnect during a running Connect
// closes the client that Connect waits for, which then returns "connection canceled").
// The established callback of a connection that a running Connect is still waiting for does not
// run on its own: it is recorded, and Connect, which waits for it after a successful attempt,
// runs its work (relay, subscriptions, "online") before it returns. So the topics are
// subscribed before the caller learns of the success.
//
// Lifetime. Whoever drops the last reference (never the links' loop thread or the
// TimerService's) destroys it: the destructor closes the link, ends the device context and waits
// for a callback in progress.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "device/configuration.h"
#include "device/device.h"
#include "device/message_error_log.h"
#include "device/mqtt_link.h"
#include "device/timing.h"
#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/mutex.h"
#include "framework/metrics/thing_tally.h"
#include "framework/rpc/gateway/services/service.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::device {

class RelaySink;

class TarnwellDevice final : public Device {
 public:
  // The empty device of Model(): thing id 0, no contexts, no sender, no properties.
  TarnwellDevice();
  // A device for the thing, its context a child of `ctx`, reporting through `sender`.
  TarnwellDevice(uint64_t thing_id, const Context& ctx, std::shared_ptr<services::Service> sender,
                 Timings timings = DefaultTimings());
  ~TarnwellDevice() override;
  TarnwellDevice(const TarnwellDevice&) = delete;
  TarnwellDevice& operator=(const TarnwellDevice&) = delete;

  // Device.
  bool AutoReconnect() override;
  Result<google::protobuf::Struct> ConfigurationValue() override;
  Error Connect() override;
  Error DeleteProperty(const std::string& name) override;
  void Disconnect() override;
  void EnableAutoReconnect(bool enable) override;
  void EndSession() override;
  Result<gateway::Property> FindProperty(const std::string& name) override;
  bool IsConnected() override;
  Result<google::protobuf::Value> PassiveRequest(std::string_view action,
                                                 const google::protobuf::Value* input) override;
  Result<bool> SaveConfiguration(const gateway::Config& config) override;
  bool SaveProperty(const gateway::Property& property) override;
  void Subscribe() override;
  uint64_t ThingId() override;
  bool UpdateAttributes(const google::protobuf::Struct* attributes) override;
  Error WriteProperty(const gateway::Write& write) override;

  // Starts Disconnect and returns at once: the returned context ends once the link is closed.
  Context BeginDisconnect() override;

 private:
  // What the relay of one established connection works with, captured when it starts.
  struct RelayScope {
    uint64_t thing_id = 0;
    std::shared_ptr<services::Service> sender;
    Context dev_ctx;
    Context sub_ctx;
    std::vector<std::string> topics;  // one per stored property that has a topic
    std::shared_ptr<metrics::ThingTally> tally;
    std::shared_ptr<MessageErrorLog> errors;
    // The broker keeps the session: a record the ended relay refuses leaves the topic
    // subscribed, so that the broker goes on keeping its documents for the next connection.
    bool kept_session = false;
  };

  // The link's settings for the configuration, without client identifier.
  MqttLink::Settings LinkSettings(const Configuration& config) const;
  // Kept sessions: a relay and its handlers on the link before it connects (Connect, and before
  // every reconnection attempt), so that what the broker kept is relayed, in order, as soon as
  // it arrives after the CONNACK. Nothing to do for a link without a kept session.
  void StartRelayBeforeConnack(MqttLink& client);
  // Connection callbacks, called by the link on a shared thread.
  void OnConnectionEstablished(MqttLink& client);
  void OnConnectionLost(MqttLink& client, const Error& cause);
  void OnReconnect(MqttLink& client);
  // The work of the established callback: a new subscription context, the relay, "online".
  // `wait_for_subscriptions` (never on a shared thread): "online" follows the broker's answers to
  // the subscriptions (at most RequestTimeout), so that data published after it is relayed.
  void Established(MqttLink& client, bool wait_for_subscriptions = false);

  // Topics of the stored properties.
  std::vector<std::string> SubscribedTopicsLocked() const TARNWELL_REQUIRES_SHARED(mtx_);
  // The scope of a relay on the current subscription context (which must be set).
  RelayScope ScopeLocked() const TARNWELL_REQUIRES_SHARED(mtx_);
  // Subscribes the scope's topics with handlers bound to a new relay; the subscribe operations
  // are added to `subscriptions` when it is not null.
  static std::shared_ptr<RelaySink> StartRelay(
      MqttLink& client, const RelayScope& scope,
      std::vector<MqttLink::Operation>* subscriptions = nullptr);

  // Constant after construction.
  const uint64_t id_ = 0;
  const Context dev_ctx_;  // the device context; Background for Model()
  const Timings timings_ = DefaultTimings();
  // The thing's counts for the metrics (null for Model()), and its bounded error log; both
  // outlive a relay.
  const std::shared_ptr<metrics::ThingTally> tally_;
  const std::shared_ptr<MessageErrorLog> errors_;

  mutable SharedMutex mtx_;
  std::optional<Context> sub_ctx_ TARNWELL_GUARDED_BY(mtx_);
  // Behind a pointer: most things have none, and an empty Struct is 144 bytes per device.
  std::unique_ptr<const google::protobuf::Struct> attributes_ TARNWELL_GUARDED_BY(mtx_);
  std::map<std::string, gateway::Property> properties_ TARNWELL_GUARDED_BY(mtx_);
  std::shared_ptr<services::Service> sender_ TARNWELL_GUARDED_BY(mtx_);
  std::shared_ptr<MqttLink> client_ TARNWELL_GUARDED_BY(mtx_);
  std::optional<Configuration> config_ TARNWELL_GUARDED_BY(mtx_);
  bool reconnect_ TARNWELL_GUARDED_BY(mtx_) = false;
  // The client whose first connection a running Connect waits for, and whether its established
  // callback came meanwhile (Connect then runs it after its wait).
  const MqttLink* connecting_ TARNWELL_GUARDED_BY(mtx_) = nullptr;
  bool established_while_connecting_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::optional<Context> connect_established_ TARNWELL_GUARDED_BY(mtx_);  // ends when it came
  // Kept sessions: the client identifier of the thing's links, and the closing of the link as
  // soon as the device context ends, so that the broker keeps what arrives after that instead
  // of handing it to a relay that has ended.
  std::string session_client_id_ TARNWELL_GUARDED_BY(mtx_);
  CancelRegistration close_on_end_ TARNWELL_GUARDED_BY(mtx_);
  // A relay started before the connection of a running Connect, for the documents the broker
  // delivers right after the CONNACK; Established uses its subscription context.
  bool relay_before_connack_ TARNWELL_GUARDED_BY(mtx_) = false;
};

// Creates the device of the thing `id` (its thing id), its context a child of `ctx`, reporting
// through `sender`.
std::shared_ptr<Device> New(const api::ID& id, const Context& ctx,
                            std::shared_ptr<services::Service> sender);
// The same with other time limits (tests and tools).
std::shared_ptr<Device> New(const api::ID& id, const Context& ctx,
                            std::shared_ptr<services::Service> sender, const Timings& timings);

// An empty device: the item model of the agent's device store. Never connected.
std::shared_ptr<TarnwellDevice> Model();

}  // namespace tarnwell::device
