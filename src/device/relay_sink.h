#pragma once
// RelaySink: the relay of one established MQTT connection.
//
// The message handlers of a connection hand every received message over as a MessageControl
// record, one at a time in arrival order, on the link loop's thread. While the relay is open the
// record is taken at once and worked off right there, under the relay's lock: a decoding error
// is logged ("Incoming message error", at the thing's bounded rate: see MessageErrorLog), a
// decoded document is offered upward with TryRelayPropertyValue as the value of the property its
// topic maps to, without waiting for the gateway. So the relay keeps the arrival order across
// topics and costs neither a thread nor a thread switch per message.
//
// Back-pressure, per device. When the gateway connection has no room for relayed values the
// document is kept, in order, and the relay holds its link back (MqttLink::Hold: the socket
// leaves the read set, the device's broker keeps what follows). The service's room cue only
// posts a retry to the loop thread; there the kept documents are offered again in order, and
// once all are taken the link reads again. Nothing here ever waits for the gateway on the loop
// thread, so other devices go on while one is held back.
//
// Lifecycle. The relay lives as long as the subscription context of its connection: when that
// context ends, the relay ends (on the cancelling thread, without a thread of its own), logging
// "Device terminated" when the device context has ended too. Once ended, every record is
// refused (the handler drops its subscription); a decoded document among them, which the broker
// counts as delivered, goes to the service like the kept ones. Close ends it earlier; documents
// still kept then go to the service (RelayAbandoned), which keeps them for the thing's next
// relay, or are lost with the relay closed; the link is let go. A relay that starts first offers
// what the service kept for its thing (TryRelayKept), and so does every retry, before its own kept
// documents. Once the service is Stopping, the link is held back after the document being delivered
// and stays held. Every record handed over is counted in the thing's tally (received, and dropped
// as not decodable or as arriving after the end); the tally goes with each relayed document, whose
// call counts the rest of its fate.
// Thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "device/message_error_log.h"
#include "device/mqtt_link.h"
#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/mutex.h"
#include "framework/metrics/thing_tally.h"
#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::device {

// One received message. The views refer to the message being delivered and live as long as
// the hand-over.
struct MessageControl {
  std::string_view topic;
  google::protobuf::Struct msg_decoded;  // empty when decoding failed
  std::string_view msg_payload;          // the payload as received
  Error err;                             // the decoding error, if any
};

class RelaySink {
 public:
  // A relay that ends with `sub_ctx` (a child of `dev_ctx`). `tally` and `errors` may be null
  // (nothing counted; every decoding error written).
  static std::shared_ptr<RelaySink> Start(uint64_t thing_id,
                                          std::shared_ptr<services::Service> sender,
                                          Context dev_ctx, Context sub_ctx,
                                          std::shared_ptr<metrics::ThingTally> tally = nullptr,
                                          std::shared_ptr<MessageErrorLog> errors = nullptr);

  // Takes the record (true), or refuses it once the relay has ended (false; a decoded document
  // still goes to the service's keeping, as Close hands over the kept ones). Called by a message
  // handler of `link`, on the loop thread; the relay holds that link back while the gateway has
  // no room for the document.
  bool HandOver(MessageControl&& record, MqttLink& link);

  // Ends the relay; waits for a hand-over in progress. Later records are refused; documents
  // still kept are lost (relay closed) and the link is let go.
  void Close();

  // True until the relay has ended.
  bool IsOpen();

  RelaySink(uint64_t thing_id, std::shared_ptr<services::Service> sender, Context dev_ctx,
            Context sub_ctx, std::shared_ptr<metrics::ThingTally> tally,
            std::shared_ptr<MessageErrorLog> errors);
  ~RelaySink();
  RelaySink(const RelaySink&) = delete;
  RelaySink& operator=(const RelaySink&) = delete;

 private:
  // Run once when the subscription context ends.
  void End();
  // Offers the kept documents again, in order; lets the link go once all are taken.
  void Retry();
  // Offers the front kept document; true when it was taken (and removed).
  bool OfferFront() TARNWELL_REQUIRES(mtx_);
  // Gives a document up to the service's keeping (counted relay closed when it keeps none).
  void Abandon(services::RelayDocument&& doc) TARNWELL_REQUIRES(mtx_);
  void AbandonKept() TARNWELL_REQUIRES(mtx_);

  // Constant after construction.
  const uint64_t thing_id_;
  const std::shared_ptr<services::Service> sender_;
  const Context dev_ctx_;
  const Context sub_ctx_;
  const std::shared_ptr<metrics::ThingTally> tally_;
  const std::shared_ptr<MessageErrorLog> errors_;
  CancelRegistration on_end_;  // set once by Start; unregistered when the relay is destroyed
  // Set once by Start: the service's room cue, which posts the retry to the loop thread. The
  // service copies it only when it registers it.
  std::function<void()> room_cue_;

  Mutex mtx_;
  bool open_ TARNWELL_GUARDED_BY(mtx_) = true;
  std::deque<services::RelayDocument> kept_ TARNWELL_GUARDED_BY(mtx_);
  std::function<void()> release_ TARNWELL_GUARDED_BY(mtx_);  // lets the held link read again
};

}  // namespace tarnwell::device
