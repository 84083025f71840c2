#include "framework/wot/actions/actions_queue.h"

#include <iterator>

namespace tarnwell::actions {

ActionsQueue& ActionsQueue::Append(ActionPtr action) {
  queue_.push_back(std::move(action));
  return *this;
}

ActionsQueue& ActionsQueue::Unshift(ActionPtr action) {
  queue_.push_front(std::move(action));
  return *this;
}

ActionPtr ActionsQueue::Shift() {
  if (queue_.empty()) return nullptr;
  ActionPtr front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

ActionPtr ActionsQueue::Pop() {
  if (queue_.empty()) return nullptr;
  ActionPtr back = std::move(queue_.back());
  queue_.pop_back();
  return back;
}

std::vector<ActionPtr> ActionsQueue::All() {
  std::vector<ActionPtr> out(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::shared_ptr<ActionsQueue> NewActionsQueue() { return std::make_shared<ActionsQueue>(); }

}  // namespace tarnwell::actions
