// TarnwellDevice: the MQTT link (Connect, Disconnect, IsConnected and the connection callbacks).

#include <utility>

#include "device/errors.h"
#include "device/link_session.h"
#include "device/link_tls_files.h"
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

MqttLink::Settings TarnwellDevice::LinkSettings(const Configuration& config) const {
  MqttLink::Settings settings;
  const std::string& host = config.endpoint.address;
  // An IPv6 literal goes in brackets: "tcp://[::1]:1883".
  settings.server_uri = host.find(':') != std::string::npos && host.front() != '['
                            ? "tcp://[" + host + "]:" + std::to_string(config.endpoint.port)
                            : "tcp://" + config.endpoint.FullAddress();
  if (config.endpoint.tls) {
    settings.tls = true;
    LinkTlsFiles files = GetLinkTlsFiles();
    settings.ca_file = std::move(files.ca_file);
    settings.cert_file = std::move(files.cert_file);
    settings.key_file = std::move(files.key_file);
  }
  settings.username = config.endpoint.username;
  settings.password = config.endpoint.password;
  settings.thing_id = id_;
  // A proxy the link cannot use fails the connect, naming the proxy.
  settings.proxy = ProxyFromEnvironment(host).url;
  settings.connect_timeout = timings_.reconnect_timeout;
  settings.first_reconnect_pause = timings_.first_reconnect_pause;
  settings.max_reconnect_pause = timings_.max_reconnect_pause;
  settings.close_timeout = timings_.close_timeout;
  return settings;
}

Error TarnwellDevice::Connect() {
  std::optional<Configuration> config;
  {
    ReaderMutexLock lk(mtx_);
    config = config_;
  }
  if (!config) return things::ErrThingConfigNotFound;

  MqttLink::Settings settings = LinkSettings(*config);
  const std::optional<std::string> kept_for = PersistentSessionsAgent();
  const std::string session_id = kept_for ? StableClientId(*kept_for, id_) : std::string();
  settings.client_id = kept_for ? session_id : tokens::RandToken(8);
  settings.clean_session = !kept_for;
  MqttLink::Callbacks callbacks{
      [this](MqttLink& client) { OnConnectionEstablished(client); },
      [this](MqttLink& client, const Error& cause) { OnConnectionLost(client, cause); },
      [this](MqttLink& client) { OnReconnect(client); },
  };

  // An earlier client is not closed here (callers disconnect first); it is released after the
  // lock: its destructor waits for a callback in progress, which may take the lock.
  auto client = std::make_shared<MqttLink>(std::move(settings), std::move(callbacks));
  std::shared_ptr<MqttLink> previous;
  const Context established_signal = Context::WithCancel(dev_ctx_);
  {
    WriterMutexLock lk(mtx_);
    previous = std::exchange(client_, client);
    connecting_ = client.get();
    established_while_connecting_ = false;
    connect_established_ = established_signal;
    session_client_id_ = session_id;
    relay_before_connack_ = false;
  }
  previous.reset();
  if (kept_for) {
    // Once the run ends the link goes at once, so that the broker keeps what the device
    // publishes from then on.
    CancelRegistration close_on_end = dev_ctx_.OnCancel(
        [weak = std::weak_ptr<MqttLink>(client), timeout = timings_.close_timeout] {
          if (auto c = weak.lock()) c->BeginClose(timeout);
        });
    {
      WriterMutexLock lk(mtx_);
      std::swap(close_on_end_, close_on_end);
    }
    StartRelayBeforeConnack(*client);
  }

  Error err = client->Open(timings_.connect_timeout, dev_ctx_);
  // The client reports success of the attempt just before its established callback: wait for
  // the callback too, so that the relay has subscribed before Connect reports success.
  if (!err) established_signal.Wait(timings_.connect_timeout);
  bool established = false;
  {
    WriterMutexLock lk(mtx_);
    if (connecting_ == client.get()) {
      connecting_ = nullptr;
      established = std::exchange(established_while_connecting_, false);
      connect_established_.reset();  // only a connect under way needs it
    }
  }
  // The device (the run) ended while the connection was under way: no attempt outlives it.
  if (err.Is(ErrConnectionCanceled)) client->BeginClose(timings_.close_timeout);
  // The connection was established while we waited: its callback was held back until now.
  if (established) Established(*client, /*waitForSubscriptions=*/true);
  return err;
}

void TarnwellDevice::Disconnect() { BeginDisconnect().Wait(); }

Context TarnwellDevice::BeginDisconnect() {
  std::shared_ptr<MqttLink> client;
  std::optional<Context> sub_ctx;
  {
    ReaderMutexLock lk(mtx_);
    client = client_;
    sub_ctx = sub_ctx_;
  }
  if (tally_) tally_->LinkUp(false);
  if (!client) {
    Context done = Context::WithCancel(Context::Background());
    done.Cancel();
    return done;
  }
  // First release the relay and the message handlers of this connection, then let the client
  // finish its work and close.
  if (sub_ctx) sub_ctx->Cancel();
  return client->BeginClose(timings_.close_timeout);
}

bool TarnwellDevice::IsConnected() {
  ReaderMutexLock lk(mtx_);
  return client_ && client_->IsUp();
}

void TarnwellDevice::OnConnectionEstablished(MqttLink& client) {
  std::optional<Context> signal;
  {
    WriterMutexLock lk(mtx_);
    if (connecting_ == &client) {
      // Connect is still waiting for this very connection: it runs the callback's work itself
      // once its wait is over.
      established_while_connecting_ = true;
      signal = connect_established_;
    }
  }
  if (signal) {
    signal->Cancel();
    return;
  }
  Established(client);
}

void TarnwellDevice::Established(MqttLink& client, bool wait_for_subscriptions) {
  logger::Info("MQTT broker connection established", "thing-id", id_);
  RelayScope scope;
  std::optional<Context> previous;
  {
    WriterMutexLock lk(mtx_);
    // A client replaced by a later Connect, or closed meanwhile, has nothing to start.
    if (client_.get() != &client || !client.IsUp()) return;
    // A relay that took the documents delivered right after the CONNACK goes on with the
    // subscription context it has; the new handlers below take over from its own.
    const bool keep_relay =
        std::exchange(relay_before_connack_, false) && sub_ctx_ && !sub_ctx_->Done();
    if (!keep_relay) previous = std::exchange(sub_ctx_, Context::WithCancel(dev_ctx_));
    scope = ScopeLocked();
  }
  if (previous) previous->Cancel();
  if (tally_) tally_->LinkUp(true);
  std::vector<MqttLink::Operation> subscriptions;
  StartRelay(client, scope, wait_for_subscriptions ? &subscriptions : nullptr);
  if (!subscriptions.empty()) {
    const Context bound = Context::WithTimeout(scope.sub_ctx, timings_.request_timeout);
    // A link its relay holds back (the gateway has no room for its documents) reads nothing, the
    // answers included, until there is room: documents arrive already, so "online" need not wait
    // for them (and a Connect does not take the whole wait, one device after another).
    client.EndOnPause(bound);
    for (const auto& op : subscriptions) client.Wait(op, bound);
  }
  if (scope.sender) {
    scope.sender->UpdateThingState(id_, state::kOnline,
                                   {state::WithReason("MQTT connection established")});
  }
}

void TarnwellDevice::OnConnectionLost(MqttLink& client, const Error& /*cause*/) {
  std::shared_ptr<services::Service> sender;
  std::optional<Context> sub_ctx;
  {
    ReaderMutexLock lk(mtx_);
    // A client replaced by a later Connect, or closed by Disconnect meanwhile, reports nothing.
    if (client_.get() != &client || !client.IsUp()) return;
    sub_ctx = sub_ctx_;
    sender = sender_;
  }
  if (sub_ctx) sub_ctx->Cancel();
  if (tally_) tally_->LinkUp(false);
  logger::Error("MQTT broker connection lost", "thing-id", id_);
  if (sender) {
    sender->UpdateThingState(id_, state::kErrorStatus,
                             {state::WithReason("MQTT connection lost: trying to reconnect")});
  }
}

void TarnwellDevice::OnReconnect(MqttLink& client) {
  if (tally_) tally_->Reconnecting();
  logger::Warn("Trying to recover MQTT connection", "thing-id", id_);
  StartRelayBeforeConnack(client);
}

void TarnwellDevice::StartRelayBeforeConnack(MqttLink& client) {
  RelayScope scope;
  std::optional<Context> previous;
  {
    WriterMutexLock lk(mtx_);
    if (session_client_id_.empty() || client_.get() != &client || relay_before_connack_) return;
    relay_before_connack_ = true;
    previous = std::exchange(sub_ctx_, Context::WithCancel(dev_ctx_));
    scope = ScopeLocked();
  }
  if (previous) previous->Cancel();
  // The link is not connected: it keeps the handlers and refuses the subscriptions, which the
  // broker's session holds from the last connection and Established renews.
  StartRelay(client, scope);
}

void TarnwellDevice::EndSession() {
  const std::optional<std::string> kept_for = PersistentSessionsAgent();
  std::optional<Configuration> config;
  {
    ReaderMutexLock lk(mtx_);
    config = config_;
  }
  // Without a configuration no link ever connected under this agent's identifier for it.
  if (!kept_for || !config) return;
  // A clean-session connect with the same identifier makes the broker drop what it kept, and
  // the session of this connection ends with its disconnect.
  MqttLink::Settings settings = LinkSettings(*config);
  settings.client_id = StableClientId(*kept_for, id_);
  MqttLink ender(std::move(settings), MqttLink::Callbacks{});
  if (Error err = ender.Open(timings_.connect_timeout, dev_ctx_)) {
    logger::Warn("MQTT session not ended", "thing-id", id_, "err", err);
  }
  ender.Close(timings_.close_timeout);
}

}  // namespace tarnwell::device
