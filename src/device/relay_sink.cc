#include "device/relay_sink.h"

#include <string>
#include <utility>
#include <vector>

#include "device/topics.h"
#include "framework/encoding/proto/to_value.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

RelaySink::RelaySink(uint64_t thingId, std::shared_ptr<services::Service> sender, Context subCtx)
    : thingId_(thingId), sender_(std::move(sender)), subCtx_(std::move(subCtx)) {}

bool RelaySink::HandOver(MessageControl&& record) {
  std::lock_guard lk(mtx_);
  if (!open_ || subCtx_.Done()) return false;
  if (record.err) {
    logger::Warn("Incoming message error", "thing-id", thingId_, "topic", record.topic, "err", record.err);
    return true;
  }
  logger::Debug("Incoming message", "thing-id", thingId_, "topic", record.topic);
  std::vector<properties::ValueUpdate> updates(1);
  updates[0].Name = std::string(NameOfTopic(record.topic));
  updates[0].Value = proto::ToValue(std::move(record.msgDecoded));
  if (sender_) sender_->UpdatePropertyValue(thingId_, std::move(updates));
  return true;
}

void RelaySink::Close() {
  std::lock_guard lk(mtx_);
  open_ = false;
}

}  // namespace tarnwell::device
