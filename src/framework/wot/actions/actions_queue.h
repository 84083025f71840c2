#pragma once
// ActionsQueue: an ordered queue of gateway Action messages, front first, held by reference
// (the queue never copies a message).
//
// Not thread-safe: one queue is used by one thread at a time (the consumer's command thread
// appends; later one replay thread works it off while the command thread waits).

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "gateway/gateway.pb.h"

namespace tarnwell::actions {

using ActionPtr = std::shared_ptr<const gateway::Action>;

class ActionsQueue {
 public:
  // Adds the action at the back; returns the queue itself.
  ActionsQueue& Append(ActionPtr action);
  // Adds the action at the front; returns the queue itself.
  ActionsQueue& Unshift(ActionPtr action);
  // Removes and returns the front action; null when the queue is empty.
  ActionPtr Shift();
  // Removes and returns the back action; null when the queue is empty.
  ActionPtr Pop();
  // All queued actions, front first, in a new list; the queue is left empty.
  std::vector<ActionPtr> All();
  bool IsEmpty() const { return queue_.empty(); }
  std::size_t Length() const { return queue_.size(); }

 private:
  std::deque<ActionPtr> queue_;
};

// A new, empty queue.
std::shared_ptr<ActionsQueue> NewActionsQueue();

}  // namespace tarnwell::actions
