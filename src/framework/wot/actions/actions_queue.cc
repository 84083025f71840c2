#include "framework/wot/actions/actions_queue.h"

#include <iterator>

namespace tarnwell::actions {

void ActionsQueue::ResetIfEmpty() {
  if (front_ != items_.size()) return;
  items_.clear();
  front_ = 0;
}

ActionsQueue& ActionsQueue::Append(ActionPtr action) {
  items_.push_back(std::move(action));
  return *this;
}

ActionsQueue& ActionsQueue::Unshift(ActionPtr action) {
  if (front_ > 0) {
    items_[--front_] = std::move(action);
  } else {
    items_.insert(items_.begin(), std::move(action));
  }
  return *this;
}

ActionPtr ActionsQueue::Shift() {
  if (IsEmpty()) return nullptr;
  ActionPtr front = std::move(items_[front_++]);
  ResetIfEmpty();
  return front;
}

ActionPtr ActionsQueue::Pop() {
  if (IsEmpty()) return nullptr;
  ActionPtr back = std::move(items_.back());
  items_.pop_back();
  ResetIfEmpty();
  return back;
}

std::vector<ActionPtr> ActionsQueue::All() {
  std::vector<ActionPtr> out(std::make_move_iterator(items_.begin() + front_),
                             std::make_move_iterator(items_.end()));
  items_.clear();
  front_ = 0;
  return out;
}

std::shared_ptr<ActionsQueue> NewActionsQueue() { return std::make_shared<ActionsQueue>(); }

}  // namespace tarnwell::actions
