#pragma once
// How the device links keep their MQTT session.
//
// Off (the default): every connect uses a clean session and a new random client identifier, so
// the broker forgets the agent whenever a link ends. On: every link of a thing connects with the
// clean-session flag off and a client identifier that is the same for the pair (agent id, thing
// id) across connections and restarts, so the device's broker keeps the subscriptions and the
// QoS 1 documents published while the agent is away and delivers them at the next connect.
//
// Set once at start, before the first device connects; read by every Connect. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::device {

void SetPersistentSessions(bool on, std::string agent_id);
// The agent id the stable identifiers are made from when sessions are kept; none when they are
// not.
std::optional<std::string> PersistentSessionsAgent();

// The stable client identifier of the thing's links: "tw-" and 16 hex digits of the 64-bit
// FNV-1a hash of "<agent id>/<thing id>" (19 characters, within the 23 that MQTT 3.1 brokers
// accept; FNV-1a rather than std::hash so that it stays the same across builds).
std::string StableClientId(const std::string& agent_id, uint64_t thing_id);

}  // namespace tarnwell::device
