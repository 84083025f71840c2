#include "agent/tarnwell_agent.h"

#include <string>
#include <utility>
#include <vector>

#include "device/tarnwell_device.h"
#include "device/topics.h"
#include "framework/encoding/updates/action_response.h"
#include "framework/logger/logger.h"
#include "framework/metrics/thing_tally.h"
#include "framework/storage/inmemory/cache.h"
#include "framework/warn/multi_error.h"
#include "framework/wot/properties/errors.h"
#include "framework/wot/things/state/update_state.h"

namespace tarnwell::agent {

namespace {

using google::protobuf::Value;

constexpr const char* kConnect = "connect";
constexpr const char* kDisconnect = "disconnect";

// Names accepted here go to the device's PassiveRequest; connect and disconnect are handled by the
// agent itself, and HandleAction refuses other names.
bool IsRequestAction(const std::string& name) {
  return name == device::AllDataAction || name == device::PlcStatusAction ||
         name == device::ControlAction;
}

}  // namespace

TarnwellAgent::TarnwellAgent(std::string token, device::Timings timings)
    : token_(std::move(token)), timings_(timings) {}

std::shared_ptr<TarnwellAgent> New(std::string token) {
  return std::make_shared<TarnwellAgent>(std::move(token));
}

std::shared_ptr<TarnwellAgent> New(std::string token, const device::Timings& timings) {
  return std::make_shared<TarnwellAgent>(std::move(token), timings);
}

// True only while the last status stored is READY. HandleConfiguration asks this before it
// reconnects a device.
bool TarnwellAgent::Ready() {
  ReaderMutexLock lk(mtx_);
  return status_ == gateway::ComState::READY;
}

// Returns a copy so that slow device and service calls run without the mutex. When Close clears
// session_, a copy already handed out does not change.
TarnwellAgent::Session TarnwellAgent::CurrentSession() {
  ReaderMutexLock lk(mtx_);
  return session_;
}

Result<std::shared_ptr<device::Device>> TarnwellAgent::FindDevice(const Session& s,
                                                                  uint64_t thing_id,
                                                                  const char* what) {
  if (s.cache) {
    auto found = s.cache->Get<device::Device>(thing_id);
    if (!found.err && found.value) return found;
  }
  return {nullptr, Error("error handling " + std::string(what) + ": device with id " +
                         std::to_string(thing_id) + " does not exist in this agent")};
}

Error TarnwellAgent::Initialize(Context ctx, std::shared_ptr<services::Service> service) {
  logger::Debug("Initializing");
  // The store takes thing ids as keys and only devices of the concrete device class.
  std::shared_ptr<device::Device> model = device::Model();
  auto cache = storage::inmemory::New(uint64_t{0}, storage::Item(model));
  if (!cache) return Error("device store could not be created");
  // Taken only once the store exists: a failure above leaves the session and the status as they
  // were.
  WriterMutexLock lk(mtx_);
  session_.cache = std::move(cache);
  // A derived context lets Close cancel the devices' work without cancelling the caller's own
  // context.
  session_.ctx = Context::WithCancel(ctx);
  session_.service = std::move(service);
  // Not READY yet, so configurations are saved but cause no reconnect until HandleComState stores
  // READY.
  status_ = gateway::ComState::INITIALIZE;
  return {};
}

Error TarnwellAgent::HandleComState(const gateway::ComState& state) {
  logger::Debug("Command state", "state", state);
  WriterMutexLock lk(mtx_);
  status_ = state.status();
  return {};
}

Error TarnwellAgent::HandleThing(const gateway::Thing& thing) {
  logger::Debug("Handle thing creation", "thing-id", thing.id());
  Session s = CurrentSession();
  const uint64_t thing_id = thing.id().thingid();
  auto found =
      s.cache ? s.cache->Get<device::Device>(thing_id) : Result<std::shared_ptr<device::Device>>{};
  if (found.err || !found.value) {
    logger::Debug("New device", "info", thing.id());
    std::shared_ptr<device::Device> created = device::New(thing.id(), s.ctx, s.service, timings_);
    if (!s.cache) return Error("agent not initialized");
    if (Error err = s.cache->Save(thing_id, storage::Item(created))) return err;
    s.service->UpdateThingState(
        created->ThingId(), state::kOffline,
        {state::WithReason("Device was received and registered by the agent")});
    logger::Debug("Device registered", "thing-id", thing_id);
    return {};
  }
  logger::Debug("Existing device", "thing-id", found.value->ThingId());
  // Whether the attributes changed does not matter here.
  found.value->UpdateAttributes(thing.has_attributes() ? &thing.attributes() : nullptr);
  return {};
}

Error TarnwellAgent::HandleConfiguration(const gateway::Config& config) {
  const uint64_t thing_id = config.id().thingid();
  logger::Debug("Handling configuration", "thing-id", thing_id);
  Session s = CurrentSession();
  auto dev = FindDevice(s, thing_id, "configuration");
  if (dev.err) return dev.err;
  auto saved = dev.value->SaveConfiguration(config);
  if (saved.err) return saved.err;
  if (!saved.value || !Ready() || !dev.value->AutoReconnect()) return {};

  logger::Debug("Applying new configuration (reconnecting device accordingly)", "thing-id",
                thing_id);
  s.service->UpdateThingState(thing_id, state::kWarning,
                              {state::WithReason("Applying new configuration")});
  dev.value->Disconnect();
  if (Error err = dev.value->Connect()) {
    logger::Warn("Configuration applied but an error occurred while reconnecting", "thing-id",
                 thing_id, "err", err);
    s.service->UpdateThingState(thing_id, state::kErrorStatus, {state::WithError(err)});
    return Error("configuration applied but an error occurred while reconnecting: " + err.Text());
  }
  logger::Debug("Configuration applied (reconnected device)", "thing-id", thing_id);
  s.service->UpdateThingState(thing_id, state::kOnline,
                              {state::WithReason("Configuration applied")});
  return {};
}

Error TarnwellAgent::HandleProperty(const gateway::Property& property) {
  logger::Debug("Handling property", "thing-id", property.id(), "property", property.id().name());
  Session s = CurrentSession();
  auto dev = FindDevice(s, property.id().thingid(), "property");
  if (dev.err) return dev.err;
  // A property equal to the stored one is a success too.
  dev.value->SaveProperty(property);
  return {};
}

Error TarnwellAgent::HandleDelete(const gateway::Delete& del) {
  const uint64_t thing_id = del.id().thingid();
  const std::string& name = del.id().name();
  logger::Debug("Handling deletion", "thing-id", thing_id, "property", name);
  Session s = CurrentSession();
  auto dev = FindDevice(s, thing_id, "delete");
  if (dev.err) return dev.err;
  if (!name.empty()) {
    logger::Warn("Deleting property", "thing-id", thing_id, "property", name);
    return properties::ErrPropDeletionNotAllowed;
  }
  dev.value->Disconnect();
  dev.value->EndSession();  // a deleted thing leaves nothing kept for it on its broker
  logger::Warn("Deleting thing", "thing-id", thing_id);
  metrics::Things().Forget(thing_id);  // its series end with it
  return s.cache->Delete(thing_id);
}

Error TarnwellAgent::HandleWrite(const gateway::Write& write) {
  logger::Warn("This method is not supported for this agent", "method", "HandleWrite", "thing-id",
               write.id().thingid(), "property", write.id().name());
  return Error("this method is not supported for this agent");
}

Result<Value> TarnwellAgent::ConnectAction(const Session& s, device::Device& dev) {
  const uint64_t thing_id = dev.ThingId();
  logger::Debug("Connecting device", "thing-id", thing_id);
  if (dev.IsConnected()) {
    logger::Debug("Device already connected", "thing-id", thing_id);
    Value out;
    out.set_string_value("Device already connected");
    return {std::move(out), {}};
  }
  dev.Disconnect();
  Error err = dev.Connect();
  if (err) dev.Disconnect();
  dev.EnableAutoReconnect(true);
  if (err) {
    s.service->UpdateThingState(thing_id, state::kErrorStatus, {state::WithError(err)});
    return {Value(), err};
  }
  logger::Debug("Connected device", "thing-id", thing_id);
  s.service->UpdateThingState(thing_id, state::kOnline, {state::WithReason("Connected")});
  return {Value(), {}};
}

void TarnwellAgent::DisconnectAction(const Session& s, device::Device& dev) {
  const uint64_t thing_id = dev.ThingId();
  logger::Debug("Disconnecting device", "thing-id", thing_id);
  dev.EnableAutoReconnect(false);
  dev.Disconnect();
  dev.EndSession();  // nothing is kept for a thing the platform disconnected
  logger::Debug("Disconnected device", "thing-id", thing_id);
  s.service->UpdateThingState(thing_id, state::kOffline, {state::WithReason("Disconnected")});
}

Error TarnwellAgent::HandleAction(const gateway::Action& action) {
  const uint64_t thing_id = action.id().thingid();
  const std::string& name = action.id().name();
  const std::string& action_id = action.request().action_id();
  logger::Debug("Action request", "thing-id", thing_id, "action", name);
  Session s = CurrentSession();
  auto dev = FindDevice(s, thing_id, "action");
  if (dev.err) return dev.err;

  // The output stays absent unless the action produced one or the request carried an input.
  std::optional<Value> output;
  Error err;
  if (name == kConnect) {
    auto r = ConnectAction(s, *dev.value);
    err = r.err;
    if (r.value.kind_case() != Value::KIND_NOT_SET) output = std::move(r.value);
  } else if (name == kDisconnect) {
    DisconnectAction(s, *dev.value);
  } else if (IsRequestAction(name)) {
    if (!dev.value->IsConnected()) {
      err = Error("device not connected");
    } else {
      const Value* input = action.request().has_input() ? &action.request().input() : nullptr;
      auto r = dev.value->PassiveRequest(name, input);
      err = r.err;
      if (!err) output = std::move(r.value);
    }
  } else {
    return Error("action " + name + " is not supported");
  }

  if (err) {
    logger::Error("Error while processing action", "thing-id", thing_id, "action", name,
                  "action-id", action_id, "err", err);
    s.service->ResponseToAction(updates::CreateActionResponse(
        thing_id, action_id, name, api::FAILURE, std::string(err.Text())));
    return err;
  }
  logger::Debug("Action correctly processed", "thing-id", thing_id, "action", name, "action-id",
                action_id);
  if (!output && action.request().has_input()) output = action.request().input();
  s.service->ResponseToAction(updates::CreateActionResponse(thing_id, action_id, name, api::SUCCESS,
                                                            output ? std::move(*output) : Value()));
  return {};
}

Error TarnwellAgent::Close() {
  logger::Warn("Closing agent");
  auto errors = warn::NewMultiError();
  Session s;
  {
    WriterMutexLock lk(mtx_);
    s = std::move(session_);
    // Gives the members defined values after the move; FindDevice relies on the null store to
    // refuse later commands.
    session_ = Session{};
    status_ = gateway::ComState::TERMINATED;
  }
  if (s.cache) {
    // All devices close at once: a broker that does not answer costs its own close time-out,
    // not one per device, and no thread is started for it.
    std::vector<Context> closing;
    for (const auto& dev : s.cache->All<device::Device>()) {
      logger::Debug("Disconnecting", "thing-id", dev->ThingId());
      closing.push_back(dev->BeginDisconnect());
    }
    // Waiting starts only after each device has begun to disconnect. Closes of 1, 3 and 2 seconds
    // thus take about 3 seconds together, not 6.
    for (const Context& done : closing) done.Wait();
  }
  // Comes after the waits because devices were created with this context; cancelling earlier would
  // reach them in the middle of disconnecting.
  s.ctx.Cancel();
  return errors->Return();
}

}  // namespace tarnwell::agent
