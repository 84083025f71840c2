#pragma once
// RelaySink: the relay of one established MQTT connection.
//
// The message handlers of a connection hand every received message over as a MessageControl
// record, one at a time in arrival order, on the client's delivery thread. While the relay is
// open the record is taken at once and worked off right there, under the relay's lock: a
// decoding error is logged ("Incoming message error", at the thing's bounded rate: see
// MessageErrorLog), a decoded document is sent upward with RelayPropertyValue
// (UpdatePropertyValue without a token) as the value of the property its topic maps to, without
// waiting for the gateway. So the relay keeps the arrival order across topics, makes the delivery
// wait while it works (the unbuffered hand-off), and costs neither a thread nor a thread switch per
// message.
//
// Lifecycle. The relay lives as long as the subscription context of its connection: when that
// context ends, the relay ends (on the cancelling thread, without a thread of its own), logging
// "Device terminated" when the device context has ended too. Once ended, every record is
// refused and the handler drops it. Close ends it earlier. Every record handed over is counted
// in the thing's tally (received, and dropped as not decodable or as arriving after the end);
// the tally goes with each relayed document, whose call counts the rest of its fate.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "device/message_error_log.h"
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
  // A relay that ends with `subCtx` (a child of `devCtx`). `tally` and `errors` may be null
  // (nothing counted; every decoding error written).
  static std::shared_ptr<RelaySink> Start(uint64_t thingId,
                                          std::shared_ptr<services::Service> sender, Context devCtx,
                                          Context subCtx,
                                          std::shared_ptr<metrics::ThingTally> tally = nullptr,
                                          std::shared_ptr<MessageErrorLog> errors = nullptr);

  // Takes the record (true), or refuses it once the relay has ended (false).
  bool HandOver(MessageControl&& record);

  // Ends the relay; waits for a hand-over in progress. Later records are refused.
  void Close();

  // True until the relay has ended.
  bool IsOpen();

  RelaySink(uint64_t thingId, std::shared_ptr<services::Service> sender, Context devCtx,
            Context subCtx, std::shared_ptr<metrics::ThingTally> tally,
            std::shared_ptr<MessageErrorLog> errors);
  RelaySink(const RelaySink&) = delete;
  RelaySink& operator=(const RelaySink&) = delete;

 private:
  // Run once when the subscription context ends.
  void End();

  // Constant after construction.
  const uint64_t thing_id_;
  const std::shared_ptr<services::Service> sender_;
  const Context dev_ctx_;
  const Context sub_ctx_;
  const std::shared_ptr<metrics::ThingTally> tally_;
  const std::shared_ptr<MessageErrorLog> errors_;
  CancelRegistration on_end_;  // set once by Start; unregistered when the relay is destroyed

  Mutex mtx_;
  bool open_ TARNWELL_GUARDED_BY(mtx_) = true;
};

}  // namespace tarnwell::device
