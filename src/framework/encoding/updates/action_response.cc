#include "framework/encoding/updates/action_response.h"

#include "framework/timer/clock.h"

namespace tarnwell::updates {

gateway::ActionResponse CreateActionResponse(uint64_t thing_id, std::string action_id,
                                             std::string action, api::ResponseStatus status,
                                             google::protobuf::Value output) {
  const int64_t now = timer::UnixMilli();
  api::ActionExecuted executed;
  executed.set_action_id(std::move(action_id));
  executed.set_timestamp(now);
  executed.set_status(status);
  if (output.kind_case() != google::protobuf::Value::KIND_NOT_SET)
    executed.mutable_output()->Swap(&output);

  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(thing_id);
  response.mutable_id()->set_name(std::move(action));
  (void)executed.SerializeToString(
      response.mutable_actionexecuted());  // encoding errors are ignored
  return response;
}

}  // namespace tarnwell::updates
