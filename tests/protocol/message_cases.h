#pragma once
// Helpers for the table-driven tests of gateway messages.

#include <functional>
#include <limits>
#include <memory>

#include <google/protobuf/message.h>

namespace tarnwell::protocol::test_cases {

// A factory of a new M filled in by fill, as a generic message: a table row can make as many
// fresh copies of its message as it needs.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace tarnwell::protocol::test_cases
