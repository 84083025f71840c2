#pragma once
// RelaySink: the relay of one established MQTT connection, as its message handlers see it.
//
// The message handlers of a connection hand every received message over as a MessageControl
// record, one at a time in arrival order, on the client's delivery thread. While the relay is
// open the record is taken at once and worked off right there, under the relay's lock: a
// decoding error is logged ("Incoming message error"), a decoded document is sent upward with
// UpdatePropertyValue as the value of the property its topic maps to, without waiting for the
// gateway. So the relay keeps the arrival order across topics and costs no thread switch per
// message. Once the relay has ended (Close, or its subscription context cancelled) every
// record is refused and the handler drops it.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "framework/kit/context.h"
#include "framework/kit/error.h"
#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::device {

// One received message. The views refer to the message being delivered and live as long as
// the hand-over.
struct MessageControl {
  std::string_view topic;
  google::protobuf::Struct msgDecoded;  // empty when decoding failed
  std::string_view msgPayload;          // the payload as received
  Error err;                            // the decoding error, if any
};

class RelaySink {
 public:
  RelaySink(uint64_t thingId, std::shared_ptr<services::Service> sender, Context subCtx);

  // Takes the record (true), or refuses it once the relay has ended (false).
  bool HandOver(MessageControl&& record);

  // Ends the relay; waits for a hand-over in progress. Later records are refused.
  void Close();

 private:
  // Constant after construction.
  const uint64_t thingId_;
  const std::shared_ptr<services::Service> sender_;
  const Context subCtx_;

  std::mutex mtx_;
  bool open_ = true;  // guarded by mtx_
};

}  // namespace tarnwell::device
