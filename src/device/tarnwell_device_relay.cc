// TarnwellDevice: the relay of the device's documents to the gateway.

#include <mutex>
#include <utility>

#include "device/json_document.h"
#include "device/mqtt_link.h"
#include "device/relay_sink.h"
#include "device/tarnwell_device.h"
#include "device/topics.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

namespace {
constexpr int kQos = 1;
}

std::vector<std::string> TarnwellDevice::SubscribedTopicsLocked() const {
  std::vector<std::string> topics;
  for (const auto& [name, property] : properties_) {
    std::string_view topic = TopicOf(name);
    if (!topic.empty()) topics.emplace_back(topic);
  }
  return topics;
}

std::shared_ptr<RelaySink> TarnwellDevice::StartRelay(MqttLink& client, const RelayScope& scope) {
  auto sink = std::make_shared<RelaySink>(scope.thingId, scope.sender, scope.subCtx);
  for (const std::string& topic : scope.topics) {
    // The subscription's outcome is not used: a refused subscription brings no data until the
    // next connection subscribes again.
    client.Subscribe(topic, kQos, [sink](const std::string& msgTopic, std::string_view payload) {
      MessageControl record{msgTopic, {}, payload, Error()};
      record.err = DecodeJsonObject(payload, &record.msgDecoded);
      return sink->HandOver(std::move(record));
    });
  }
  return sink;
}

void TarnwellDevice::RunRelay(const RelayScope& scope, const std::shared_ptr<RelaySink>& sink) {
  // The subscription context is a child of the device context: it ends with either.
  scope.subCtx.Wait();
  if (scope.devCtx.Done()) {
    logger::Warn("Device terminated", "thing-id", scope.thingId, "subscription", "canceled");
  }
  sink->Close();
  scope.subCtx.Cancel();
}

void TarnwellDevice::Subscribe() {
  RelayScope scope;
  std::shared_ptr<MqttLink> client;
  {
    std::shared_lock lk(mtx_);
    if (!client_ || !subCtx_) return;
    client = client_;
    scope = RelayScope{id_, sender_, devCtx_, *subCtx_, SubscribedTopicsLocked()};
  }
  auto sink = StartRelay(*client, scope);
  client.reset();
  RunRelay(scope, sink);
}

}  // namespace tarnwell::device
