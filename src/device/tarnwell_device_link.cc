// TarnwellDevice: the MQTT link (Connect, Disconnect, IsConnected and the connection callbacks).

#include <mutex>
#include <utility>

#include "device/errors.h"
#include "device/mqtt_link.h"
#include "device/proxy_setting.h"
#include "device/relay_sink.h"
#include "device/tarnwell_device.h"
#include "framework/logger/logger.h"
#include "framework/security/tokens/rand_token.h"
#include "framework/wot/things/convert_config.h"
#include "framework/wot/things/errors.h"
#include "framework/wot/things/state/update_state.h"

namespace tarnwell::device {

Error TarnwellDevice::Connect() {
  std::optional<Configuration> config;
  {
    std::shared_lock lk(mtx_);
    config = config_;
  }
  if (!config) return things::ErrThingConfigNotFound;

  MqttLink::Settings settings;
  settings.serverUri = "tcp://" + config->Endpoint.FullAddress();
  settings.clientId = tokens::RandToken(8);
  ProxySetting proxy = ProxyFromEnvironment(config->Endpoint.Address);
  if (!proxy.unsupported.empty()) {
    logger::Warn("Proxy not usable for MQTT, connecting directly", "thing-id", id_, "err",
                 "proxy scheme " + proxy.unsupported + " not supported");
  }
  settings.httpProxy = std::move(proxy.httpProxy);
  settings.connectTimeout = timings_.reconnectTimeout;
  settings.firstReconnectPause = timings_.firstReconnectPause;
  settings.maxReconnectPause = timings_.maxReconnectPause;
  settings.closeTimeout = timings_.closeTimeout;
  MqttLink::Callbacks callbacks{
      [this](MqttLink& client) { OnConnectionEstablished(client); },
      [this](MqttLink& client, const Error& cause) { OnConnectionLost(client, cause); },
      [this](MqttLink& client) { OnReconnect(client); },
  };

  // An earlier client is not closed here (callers disconnect first); it is released after the
  // lock, since its thread may be waiting for the lock in a callback.
  std::shared_ptr<MqttLink> previous;
  std::unique_lock lk(mtx_);
  auto client = std::make_shared<MqttLink>(std::move(settings), std::move(callbacks));
  previous = std::exchange(client_, client);
  return client->Open(timings_.connectTimeout);
}

Error TarnwellDevice::Disconnect() {
  std::unique_lock lk(mtx_);
  if (client_) {
    // First release the relay and the message handlers of this connection, then let the
    // client finish its work and close.
    if (subCtx_) subCtx_->Cancel();
    client_->Close(timings_.closeTimeout);
  }
  return Error();
}

bool TarnwellDevice::IsConnected() {
  std::shared_lock lk(mtx_);
  return client_ && client_->IsUp();
}

void TarnwellDevice::OnConnectionEstablished(MqttLink& client) {
  const uint64_t id = ThingId();  // waits for a running Connect to return
  logger::Info("MQTT broker connection established", "thing-id", id);
  RelayScope scope;
  {
    std::unique_lock lk(mtx_);
    // A client replaced by a later Connect, or closed meanwhile, has nothing to start.
    if (client_.get() != &client || !client.IsUp()) return;
    if (subCtx_) subCtx_->Cancel();
    subCtx_ = Context::WithCancel(devCtx_);
    scope = RelayScope{id, sender_, devCtx_, *subCtx_, SubscribedTopicsLocked()};
  }
  auto sink = StartRelay(client, scope);
  const std::shared_ptr<services::Service> sender = scope.sender;
  relays_.Spawn([scope = std::move(scope), sink = std::move(sink)] { RunRelay(scope, sink); });
  if (sender) {
    sender->UpdateThingState(id, state::Online, {state::WithReason("MQTT connection established")});
  }
}

void TarnwellDevice::OnConnectionLost(MqttLink& client, const Error& /*cause*/) {
  const uint64_t id = ThingId();
  std::shared_ptr<services::Service> sender;
  {
    std::unique_lock lk(mtx_);
    // A client replaced by a later Connect, or closed by Disconnect meanwhile, reports nothing.
    if (client_.get() != &client || !client.IsUp()) return;
    if (subCtx_) subCtx_->Cancel();
    sender = sender_;
  }
  logger::Error("MQTT broker connection lost", "thing-id", id);
  if (sender) {
    sender->UpdateThingState(id, state::ErrorStatus, {state::WithReason("MQTT connection lost: trying to reconnect")});
  }
}

void TarnwellDevice::OnReconnect(MqttLink& /*client*/) {
  // The thing id never changes: no need for the lock, which Disconnect may be holding while it
  // stops this very reconnection.
  logger::Warn("Trying to recover MQTT connection", "thing-id", id_);
}

}  // namespace tarnwell::device
