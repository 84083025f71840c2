#pragma once
// ActionsQueue: an ordered queue of gateway Action messages, front first, held by reference
// (the queue never copies a message).
//
// Not thread-safe: one queue is used by one thread at a time (the consumer's command thread
// appends; later one replay thread works it off while the command thread waits).
//
// Storage: one vector and the index of the front. A thing usually has a single held-back action,
// and a deque would allocate a 512-byte block and a block map for it; with one queue per declared
// thing, those blocks are freed at READY among the things' long-lived data and leave holes.

#include <cstddef>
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
  bool IsEmpty() const { return front_ == items_.size(); }
  std::size_t Length() const { return items_.size() - front_; }

 private:
  // Forgets the taken slots once the queue is empty; the capacity stays.
  void ResetIfEmpty();

  std::vector<ActionPtr> items_;  // [front_, end) are queued; below front_ are taken, all null
  std::size_t front_ = 0;
};

// A new, empty queue.
std::shared_ptr<ActionsQueue> NewActionsQueue();

}  // namespace tarnwell::actions
