#include "device/message_error_log.h"

#include <utility>

#include "framework/logger/logger.h"

namespace tarnwell::device {

namespace {
void Write(uint64_t thingId, const std::string& topic, const std::string& err, uint64_t count) {
  logger::Warn("Incoming message error", "thing-id", thingId, "topic", topic, "err", err, "count",
               count);
}
}  // namespace

void MessageErrorLog::Count(uint64_t thingId, std::string_view topic, const Error& err,
                            Clock::time_point now) {
  std::string topicText, errText;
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
  topicText.assign(topic);
  errText = err.Text();
  Write(thingId, topicText, errText, count);
}

void MessageErrorLog::Flush(uint64_t thingId) {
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
  Write(thingId, topic, err, count);
}

}  // namespace tarnwell::device
