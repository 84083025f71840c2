// TarnwellDevice: construction, the record-keeping operations and the lock discipline.
// The link is in tarnwell_device_link.cc, the relay in tarnwell_device_relay.cc and the
// request/response exchange in tarnwell_device_request.cc.

#include "device/tarnwell_device.h"

#include <utility>

#include "device/errors.h"
#include "device/mqtt_link.h"
#include "framework/wot/things/convert_config.h"
#include "framework/wot/things/errors.h"
#include "protocol/property_equality.h"

namespace tarnwell::device {

TarnwellDevice::TarnwellDevice() = default;

TarnwellDevice::TarnwellDevice(uint64_t thing_id, const Context& ctx,
                               std::shared_ptr<services::Service> sender, Timings timings)
    : id_(thing_id),
      dev_ctx_(Context::WithCancel(ctx)),
      timings_(timings),
      tally_(metrics::Things().For(thing_id)),
      errors_(std::make_shared<MessageErrorLog>()),
      sender_(std::move(sender)) {}

TarnwellDevice::~TarnwellDevice() {
  std::shared_ptr<MqttLink> client;
  std::optional<Context> sub_ctx;
  CancelRegistration close_on_end;
  {
    WriterMutexLock lk(mtx_);
    client = std::move(client_);
    sub_ctx = sub_ctx_;
    std::swap(close_on_end, close_on_end_);
  }
  close_on_end.Reset();
  if (sub_ctx) sub_ctx->Cancel();
  // Closes the link and waits for a callback in progress: no connection callback runs after this.
  client.reset();
  dev_ctx_.Cancel();
}

std::shared_ptr<Device> New(const api::ID& id, const Context& ctx,
                            std::shared_ptr<services::Service> sender) {
  return New(id, ctx, std::move(sender), DefaultTimings());
}

std::shared_ptr<Device> New(const api::ID& id, const Context& ctx,
                            std::shared_ptr<services::Service> sender, const Timings& timings) {
  return std::make_shared<TarnwellDevice>(id.thingid(), ctx, std::move(sender), timings);
}

std::shared_ptr<TarnwellDevice> Model() { return std::make_shared<TarnwellDevice>(); }

uint64_t TarnwellDevice::ThingId() { return id_; }

bool TarnwellDevice::AutoReconnect() {
  ReaderMutexLock lk(mtx_);
  return reconnect_;
}

void TarnwellDevice::EnableAutoReconnect(bool enable) {
  WriterMutexLock lk(mtx_);
  reconnect_ = enable;
}

Result<google::protobuf::Struct> TarnwellDevice::ConfigurationValue() {
  return {google::protobuf::Struct(), Error("not implemented")};
}

// Returns true when the stored record was replaced. Connect copies the record when it starts, so
// an open link keeps its old endpoint until the next Connect, while PassiveRequest reads the
// version afresh on each call.
Result<bool> TarnwellDevice::SaveConfiguration(const gateway::Config& config) {
  Configuration record;
  std::optional<Configuration> stored;
  {
    ReaderMutexLock lk(mtx_);
    stored = config_;
  }
  // A failed conversion returns here and leaves the stored record as it was.
  if (Error err = things::ConvertConfig(&config, &record)) return {false, err};
  const bool changed = !stored || !(*stored == record);
  if (changed) {
    WriterMutexLock lk(mtx_);
    config_ = std::move(record);
  }
  return {changed, Error()};
}

bool TarnwellDevice::SaveProperty(const gateway::Property& property) {
  const std::string& name = property.id().name();
  {
    ReaderMutexLock lk(mtx_);
    auto it = properties_.find(name);
    if (it != properties_.end() && protocol::Equal(it->second, property)) return false;
  }
  WriterMutexLock lk(mtx_);
  properties_.insert_or_assign(name, property);
  return true;
}

bool TarnwellDevice::UpdateAttributes(const google::protobuf::Struct* attributes) {
  {
    ReaderMutexLock lk(mtx_);
    if (attributes_ && attributes != nullptr && protocol::Equal(*attributes_, *attributes))
      return false;
  }
  WriterMutexLock lk(mtx_);
  if (attributes != nullptr) {
    attributes_ = std::make_unique<const google::protobuf::Struct>(*attributes);
  } else {
    attributes_.reset();
  }
  return true;
}

// Changes only the value of the stored record and publishes nothing to the device. A write without
// a value clears the stored one.
Error TarnwellDevice::WriteProperty(const gateway::Write& write) {
  const std::string& name = write.id().name();
  WriterMutexLock lk(mtx_);
  auto it = properties_.find(name);
  if (it == properties_.end()) return Error("property " + name + " not found");
  if (write.has_value()) {
    *it->second.mutable_value() = write.value();
  } else {
    it->second.clear_value();
  }
  return Error();
}

// Returns a copy, which stays valid after the lock is released.
Result<gateway::Property> TarnwellDevice::FindProperty(const std::string& name) {
  ReaderMutexLock lk(mtx_);
  auto it = properties_.find(name);
  if (it == properties_.end()) return {gateway::Property(), ErrPropNotFound(name)};
  return {it->second, Error()};
}

// Topics already subscribed stay so until the connection's subscriptions are renewed.
Error TarnwellDevice::DeleteProperty(const std::string& name) {
  WriterMutexLock lk(mtx_);
  if (properties_.erase(name) == 0) return ErrPropNotFound(name);
  return Error();
}

}  // namespace tarnwell::device
