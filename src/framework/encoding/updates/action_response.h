#pragma once
// CreateActionResponse: the answer to an action request, for Service::ResponseToAction.
//
// The response's id is {thingId, action name}; its actionExecuted bytes hold one encoded
// api.ActionExecuted with the request's action id, the current time (timer::UnixMilli), the
// status and the output. Stateless; thread-safe.

#include <cstdint>
#include <string>
#include <utility>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "framework/encoding/proto/to_value.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::updates {

// The output is moved in; a Value without a kind leaves the output field absent.
gateway::ActionResponse CreateActionResponse(uint64_t thing_id, std::string action_id,
                                             std::string action, api::ResponseStatus status,
                                             google::protobuf::Value output);

// Any native value, converted with proto::ToValue.
template <class T>
gateway::ActionResponse CreateActionResponse(uint64_t thing_id, std::string action_id,
                                             std::string action, api::ResponseStatus status,
                                             T&& value) {
  return CreateActionResponse(thing_id, std::move(action_id), std::move(action), status,
                              proto::ToValue(std::forward<T>(value)));
}

}  // namespace tarnwell::updates
