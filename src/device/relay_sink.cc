#include "device/relay_sink.h"

#include <string>
#include <utility>
#include <vector>

#include "device/topics.h"
#include "framework/encoding/proto/to_value.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

RelaySink::RelaySink(uint64_t thingId, std::shared_ptr<services::Service> sender, Context devCtx,
                     Context subCtx, std::shared_ptr<metrics::ThingTally> tally,
                     std::shared_ptr<MessageErrorLog> errors)
    : thing_id_(thingId),
      sender_(std::move(sender)),
      dev_ctx_(std::move(devCtx)),
      sub_ctx_(std::move(subCtx)),
      tally_(std::move(tally)),
      errors_(std::move(errors)) {}

std::shared_ptr<RelaySink> RelaySink::Start(uint64_t thingId,
                                            std::shared_ptr<services::Service> sender,
                                            Context devCtx, Context subCtx,
                                            std::shared_ptr<metrics::ThingTally> tally,
                                            std::shared_ptr<MessageErrorLog> errors) {
  auto sink = std::make_shared<RelaySink>(thingId, std::move(sender), std::move(devCtx), subCtx,
                                          std::move(tally), std::move(errors));
  // The callback holds the relay only weakly: the handlers that feed it keep it alive.
  std::weak_ptr<RelaySink> weak = sink;
  sink->on_end_ = subCtx.OnCancel([weak] {
    if (auto self = weak.lock()) self->End();
  });
  return sink;
}

void RelaySink::End() {
  // The subscription context is a child of the device context: it ends with either, and the
  // device context is marked done before its children are cancelled.
  if (dev_ctx_.Done())
    logger::Warn("Device terminated", "thing-id", thing_id_, "subscription", "canceled");
  Close();
  if (errors_) errors_->Flush(thing_id_);
}

bool RelaySink::HandOver(MessageControl&& record) {
  if (tally_) tally_->Received();
  MutexLock lk(mtx_);
  if (!open_ || sub_ctx_.Done()) {
    if (tally_) tally_->Dropped(metrics::DropReason::kRelayClosed);
    return false;
  }
  if (record.err) {
    if (tally_) tally_->Dropped(metrics::DropReason::kNotDecodable);
    if (errors_) {
      errors_->Count(thing_id_, record.topic, record.err);
    } else {
      logger::Warn("Incoming message error", "thing-id", thing_id_, "topic", record.topic, "err",
                   record.err);
    }
    return true;
  }
  logger::Debug("Incoming message", "thing-id", thing_id_, "topic", record.topic);
  std::vector<properties::ValueUpdate> updates(1);
  updates[0].name = std::string(NameOfTopic(record.topic));
  updates[0].value = proto::ToValue(std::move(record.msg_decoded));
  if (sender_) sender_->RelayPropertyValue(thing_id_, std::move(updates), tally_);
  return true;
}

void RelaySink::Close() {
  MutexLock lk(mtx_);
  open_ = false;
}

bool RelaySink::IsOpen() {
  MutexLock lk(mtx_);
  return open_;
}

}  // namespace tarnwell::device
