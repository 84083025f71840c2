#include "framework/wot/actions/actions_queue.h"

#include <iterator>

namespace tarnwell::actions {

void ActionsQueue::ResetIfEmpty() {
  if (front_ != items_.size()) return;
  items_.clear();
  front_ = 0;
}

ActionsQueue& ActionsQueue::Append(ActionPtr action) {
  // A queue that is appended to and shifted from without ever running empty drops its taken
  // slots once they are half of it, so it never grows past twice its length (each move here
  // is paid for by the Shift that took a slot).
  if (front_ > 0 && 2 * front_ >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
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
