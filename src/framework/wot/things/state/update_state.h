#pragma once
// Thing states: what the agent reports about a thing's condition ("online", ...).

#include <cstdint>
#include <functional>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "framework/encoding/proto/to_value.h"
#include "base/error.h"

namespace tarnwell::state {

// A thing state's status text.
class Status {
 public:
  Status() = default;
  explicit Status(std::string s) : s_(std::move(s)) {}
  const std::string& String() const { return s_; }
  bool operator==(const Status&) const = default;

 private:
  std::string s_;
};

}  // namespace tarnwell::state

// A Status converts to a Value as its text.
template <>
inline constexpr bool tarnwell::proto::kEnableTextValue<tarnwell::state::Status> = true;

namespace tarnwell::state {

inline const Status kOnline{"online"};
inline const Status kOffline{"offline"};
inline const Status kWarning{"warning"};
inline const Status kErrorStatus{"error"};

// One report of a thing's state. Shared by reference once offered to a Collector (which keeps
// the very object it accepted); not changed after that.
struct UpdateState {
  state::Status status;
  std::string reason;
  int64_t timestamp = 0;  // ms since the Unix epoch
  bool override = false;

  // {"status": <Status>, "reason": <Reason>} as a struct value, both strings; Timestamp and
  // Override do not appear.
  google::protobuf::Value ToValue() const;
};

// An option changes a state before it is reported.
using Options = std::function<void(UpdateState&)>;

// Sets the reason (a fixed text; printf-style arguments are not used by the system).
Options WithReason(std::string reason);
// Sets the reason to the error's text when there is an error; otherwise leaves it.
Options WithError(const Error& err);

}  // namespace tarnwell::state
