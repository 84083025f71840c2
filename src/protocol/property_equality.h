#pragma once
// Equality of the gateway messages the device keeps and compares (a thing's properties), with
// the meaning of protocol::Equal, written out for the same reason as its struct overloads: no
// descriptor pool on the device's paths.
//
// Pure functions; safe from any thread on messages nobody is modifying.

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/equality.h"

namespace tarnwell::protocol {

bool Equal(const api::ID& a, const api::ID& b);
bool Equal(const gateway::Property& a, const gateway::Property& b);

}  // namespace tarnwell::protocol
