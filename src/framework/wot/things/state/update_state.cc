#include "framework/wot/things/state/update_state.h"

#include <string>
#include <tuple>

#include "framework/encoding/proto/to_value.h"

namespace tarnwell::state {
namespace {

// What a state report carries on the wire: its two text fields.
struct Reported {
  const state::Status& Status;
  const std::string& Reason;
  auto Fields() const {
    return std::make_tuple(proto::Field("Status", Status), proto::Field("Reason", Reason));
  }
};

}  // namespace

google::protobuf::Value UpdateState::ToValue() const {
  return proto::ToValue(Reported{Status, Reason});
}

Options WithReason(std::string reason) {
  return [reason = std::move(reason)](UpdateState& s) { s.Reason = reason; };
}

Options WithError(const Error& err) {
  return [err](UpdateState& s) {
    if (err) s.Reason = err.Text();
  };
}

}  // namespace tarnwell::state
