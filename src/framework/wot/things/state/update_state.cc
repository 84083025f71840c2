#include "framework/wot/things/state/update_state.h"

#include <string>
#include <tuple>

#include "framework/encoding/proto/to_value.h"

namespace tarnwell::state {
namespace {

// What a state report carries on the wire: its two text fields.
struct Reported {
  const state::Status& status;
  const std::string& reason;
  auto Fields() const {
    return std::make_tuple(proto::Field("Status", status), proto::Field("Reason", reason));
  }
};

}  // namespace

google::protobuf::Value UpdateState::ToValue() const {
  return proto::ToValue(Reported{status, reason});
}

Options WithReason(std::string reason) {
  return [reason = std::move(reason)](UpdateState& s) { s.reason = reason; };
}

Options WithError(const Error& err) {
  return [err](UpdateState& s) {
    if (err) s.reason = err.Text();
  };
}

}  // namespace tarnwell::state
