// TarnwellDevice: the relay of the device's documents to the gateway.

#include <utility>

#include "device/json_document.h"
#include "device/mqtt_link.h"
#include "device/relay_sink.h"
#include "device/tarnwell_device.h"
#include "device/topics.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

std::vector<std::string> TarnwellDevice::SubscribedTopicsLocked() const {
  std::vector<std::string> topics;
  for (const auto& [name, property] : properties_) {
    std::string_view topic = TopicOf(name);
    if (!topic.empty()) topics.emplace_back(topic);
  }
  return topics;
}

TarnwellDevice::RelayScope TarnwellDevice::ScopeLocked() const {
  return RelayScope{id_,
                    sender_,
                    dev_ctx_,
                    *sub_ctx_,
                    SubscribedTopicsLocked(),
                    tally_,
                    errors_,
                    !session_client_id_.empty()};
}

std::shared_ptr<RelaySink> TarnwellDevice::StartRelay(
    MqttLink& client, const RelayScope& scope, std::vector<MqttLink::Operation>* subscriptions) {
  // The relay ends with the subscription context; the handlers keep it alive until the next
  // connection replaces them or the client is gone.
  auto sink = RelaySink::Start(scope.thing_id, scope.sender, scope.dev_ctx, scope.sub_ctx,
                               scope.tally, scope.errors);
  for (const std::string& topic : scope.topics) {
    // The subscription's outcome is not used: a refused subscription brings no data until the
    // next connection subscribes again.
    // The handler is the link's own: the link outlives every call of it. With a kept session a
    // document the relay refuses keeps the subscription (the broker keeps what follows).
    auto handler = [sink, link = &client, kept = scope.kept_session](const std::string& msg_topic,
                                                                     std::string_view payload) {
      MessageControl record{msg_topic, {}, payload, Error()};
      record.err = DecodeJsonObject(payload, &record.msg_decoded);
      return sink->HandOver(std::move(record), *link) || kept;
    };
    auto op = client.Subscribe(topic, kProtocolQos, std::move(handler));
    if (subscriptions != nullptr && op) subscriptions->push_back(std::move(op));
  }
  return sink;
}

void TarnwellDevice::Subscribe() {
  RelayScope scope;
  std::shared_ptr<MqttLink> client;
  {
    ReaderMutexLock lk(mtx_);
    if (!client_ || !sub_ctx_) return;
    client = client_;
    scope = ScopeLocked();
  }
  auto sink = StartRelay(*client, scope);
  client.reset();
  scope.sub_ctx.Wait();
}

}  // namespace tarnwell::device
