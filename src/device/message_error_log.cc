#include "device/message_error_log.h"

#include <utility>

#include "framework/logger/logger.h"

namespace tarnwell::device {

namespace {
void Write(uint64_t thing_id, const std::string& topic, const std::string& err, uint64_t count) {
  logger::Warn("Incoming message error", "thing-id", thing_id, "topic", topic, "err", err, "count",
               count);
}
}  // namespace

void MessageErrorLog::Count(uint64_t thing_id, std::string_view topic, const Error& err,
                            Clock::time_point now) {
  std::string topic_text, err_text;
  uint64_t count = 0;
  {
    MutexLock lk(mtx_);
    ++unlogged_;
    if (started_ && now < next_) {
      topic_.assign(topic);
      err_ = err.Text();
      return;
    }
    started_ = true;
    next_ = now + interval_;
    count = std::exchange(unlogged_, 0);
    topic_.clear();
    err_.clear();
  }
  topic_text.assign(topic);
  err_text = err.Text();
  Write(thing_id, topic_text, err_text, count);
}

void MessageErrorLog::Flush(uint64_t thing_id) {
  std::string topic, err;
  uint64_t count = 0;
  {
    MutexLock lk(mtx_);
    if (unlogged_ == 0) return;
    count = std::exchange(unlogged_, 0);
    topic = std::move(topic_);
    err = std::move(err_);
    topic_.clear();
    err_.clear();
  }
  Write(thing_id, topic, err, count);
}

}  // namespace tarnwell::device
