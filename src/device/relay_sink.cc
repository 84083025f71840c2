#include "device/relay_sink.h"

#include <string>
#include <utility>
#include <vector>

#include "device/link_loop.h"
#include "device/topics.h"
#include "framework/encoding/proto/to_value.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

RelaySink::RelaySink(uint64_t thing_id, std::shared_ptr<services::Service> sender, Context dev_ctx,
                     Context sub_ctx, std::shared_ptr<metrics::ThingTally> tally,
                     std::shared_ptr<MessageErrorLog> errors)
    : thing_id_(thing_id),
      sender_(std::move(sender)),
      dev_ctx_(std::move(dev_ctx)),
      sub_ctx_(std::move(sub_ctx)),
      tally_(std::move(tally)),
      errors_(std::move(errors)) {}

std::shared_ptr<RelaySink> RelaySink::Start(uint64_t thing_id,
                                            std::shared_ptr<services::Service> sender,
                                            Context dev_ctx, Context sub_ctx,
                                            std::shared_ptr<metrics::ThingTally> tally,
                                            std::shared_ptr<MessageErrorLog> errors) {
  auto sink = std::make_shared<RelaySink>(thing_id, std::move(sender), std::move(dev_ctx), sub_ctx,
                                          std::move(tally), std::move(errors));
  // The callbacks hold the relay only weakly: the handlers that feed it keep it alive.
  std::weak_ptr<RelaySink> weak = sink;
  // The service's room cue, made once: it runs on the thread that made room (a gRPC thread, the
  // registry's timer, the supervisor); the retry itself belongs to the loop thread, where the
  // documents arrive.
  sink->room_cue_ = [weak] {
    LinkLoop::Instance().Post([weak] {
      if (auto self = weak.lock()) self->Retry();
    });
  };
  sink->on_end_ = sub_ctx.OnCancel([weak] {
    if (auto self = weak.lock()) self->End();
  });
  // What the service kept for the thing from an earlier connection goes first, now.
  if (sink->sender_) sink->room_cue_();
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

RelaySink::~RelaySink() {
  MutexLock lk(mtx_);
  // Let go while it keeps documents (the relay of the established connection took over the
  // handlers of one started for what a kept session's broker delivers right after the CONNACK):
  // they go to the service, which sends them ahead of the newer relay's documents.
  AbandonKept();
  if (release_) LinkLoop::Instance().Post(std::move(release_));
}

void RelaySink::Abandon(services::RelayDocument&& doc) {
  if (!sender_->RelayAbandoned(std::move(doc), tally_) && tally_)
    tally_->Dropped(metrics::DropReason::kRelayClosed);
}

void RelaySink::AbandonKept() {
  for (auto& doc : kept_) Abandon(std::move(doc));
  kept_.clear();
}

bool RelaySink::HandOver(MessageControl&& record, MqttLink& link) {
  if (tally_) tally_->Received();
  MutexLock lk(mtx_);
  const bool ended = !open_ || sub_ctx_.Done();
  if (ended && (record.err || !sender_)) {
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
  if (!sender_) return true;
  services::RelayDocument doc;
  doc.thing_id = thing_id_;
  doc.updates.resize(1);
  doc.updates[0].name = std::string(NameOfTopic(record.topic));
  doc.updates[0].value = proto::ToValue(std::move(record.msg_decoded));
  if (ended) {
    // The broker was told it arrived: like the documents kept when the relay closed (which it
    // joins in order), it goes to the service, which keeps it for the thing's next relay.
    if (open_) {
      kept_.push_back(std::move(doc));  // Close, about to run, hands them over
    } else {
      Abandon(std::move(doc));
    }
    return false;
  }
  // A document read before the link was held back waits behind the kept ones.
  if (kept_.empty() &&
      sender_->TryRelayPropertyValue(doc, room_cue_, tally_) == services::RelayTry::kTaken) {
    // Once the agent is stopping, this was the last document the link takes.
    if (!release_ && sender_->Stopping()) release_ = link.Hold();
    return true;
  }
  kept_.push_back(std::move(doc));
  // From a handler the hold takes effect at once: the next message stays with the broker.
  if (!release_) release_ = link.Hold();
  return true;
}

bool RelaySink::OfferFront() {
  if (sender_->TryRelayPropertyValue(kept_.front(), room_cue_, tally_) ==
      services::RelayTry::kNoRoom) {
    return false;
  }
  kept_.pop_front();
  return true;
}

void RelaySink::Retry() {
  std::function<void()> release;
  {
    MutexLock lk(mtx_);
    // An ended relay has let its documents and its link go (or is about to, in End).
    if (!open_ || sub_ctx_.Done()) return;
    if (sender_->TryRelayKept(thing_id_, room_cue_, tally_) == services::RelayTry::kNoRoom)
      return;  // a new cue is registered
    while (!kept_.empty()) {
      if (!OfferFront()) return;  // a new cue is registered
    }
    if (sender_->Stopping()) return;  // the link stays held to the end
    release = std::exchange(release_, nullptr);
  }
  // On the loop thread and outside the lock: the messages the link read meanwhile are handed
  // over right here, before anything newer.
  if (release) release();
}

void RelaySink::Close() {
  std::function<void()> release;
  {
    MutexLock lk(mtx_);
    open_ = false;
    // The service may keep them for the thing's next relay (it counts their fate then). Under
    // the lock: a document that arrives after the end follows them, in order.
    AbandonKept();
    release = std::exchange(release_, nullptr);
  }
  // Posted even on the loop thread: Close may run inside one of the link's own callbacks.
  if (release) LinkLoop::Instance().Post(std::move(release));
}

bool RelaySink::IsOpen() {
  MutexLock lk(mtx_);
  return open_;
}

}  // namespace tarnwell::device
