// TarnwellDevice: request/response exchanges with the device (PassiveRequest).

#include <optional>
#include <string>
#include <utility>

#include "device/json_document.h"
#include "device/mqtt_link.h"
#include "device/tarnwell_device.h"
#include "device/topics.h"
#include "framework/encoding/proto/to_value.h"
#include "framework/kit/mutex.h"
#include "framework/security/tokens/rand_token.h"
#include "framework/wot/things/convert_config.h"
#include "framework/wot/things/errors.h"

namespace tarnwell::device {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// The response slot of one exchange: holds the first matching answer. Filled by the response
// handler on the client's delivery thread, without waiting; read by the exchange at its end.
class ResponseSlot {
 public:
  ResponseSlot(std::string request_id, const Context& exchange)
      : request_id_(std::move(request_id)), answered_(Context::WithCancel(exchange)) {}

  // The response handler: ignores documents that do not decode or carry another id.
  bool Offer(std::string_view payload) {
    Struct doc;
    if (DecodeJsonObject(payload, &doc)) return true;
    auto it = doc.fields().find(std::string(kRequestIdKey));
    if (it == doc.fields().end()) return true;
    // An id that is not a string counts as the empty text, which never matches.
    if (it->second.kind_case() != Value::kStringValue || it->second.string_value() != request_id_)
      return true;
    {
      MutexLock lk(mtx_);
      if (response_) return true;  // a further answer finds the slot full
      response_ = std::move(doc);
    }
    answered_.Cancel();
    return true;
  }

  // Ends when an answer arrived or the exchange context ended.
  const Context& Answered() const { return answered_; }

  std::optional<Struct> Take() {
    MutexLock lk(mtx_);
    return std::exchange(response_, std::nullopt);
  }

 private:
  const std::string request_id_;
  const Context answered_;
  Mutex mtx_;
  std::optional<Struct> response_ TARNWELL_GUARDED_BY(mtx_);
};

Result<Value> Failure(Error err) { return {Value(), std::move(err)}; }

}  // namespace

Result<Value> TarnwellDevice::PassiveRequest(std::string_view action, const Value* input) {
  std::optional<Configuration> config;
  std::shared_ptr<MqttLink> client;
  std::optional<Context> sub_ctx;
  {
    ReaderMutexLock lk(mtx_);
    config = config_;
    client = client_;
    sub_ctx = sub_ctx_;
  }
  if (!config) return Failure(things::ErrThingConfigNotFound);

  const std::string request_id = tokens::RandToken(8);
  Struct doc;
  if (action == AllDataAction || action == PlcStatusAction) {
    auto& fields = *doc.mutable_fields();
    fields[std::string(kRequestIdKey)].set_string_value(request_id);
    fields[std::string(kRequestVersionKey)].set_string_value(config->sdk_version);
    fields[std::string(kRequestParamsKey)].mutable_struct_value();
  } else if (action == ControlAction) {
    if (input == nullptr || input->kind_case() != Value::kStructValue)
      return Failure(Error("missing input request"));
    doc = input->struct_value();
    auto& fields = *doc.mutable_fields();
    if (!fields.contains(std::string(kRequestParamsKey)))
      return Failure(Error("missing request params"));
    fields[std::string(kRequestIdKey)].set_string_value(request_id);
    fields[std::string(kRequestVersionKey)].set_string_value(config->sdk_version);
  } else {
    return Failure(Error("invalid request"));
  }

  const std::string_view base = TopicOf(action);
  if (base.empty()) return Failure(Error("no topic defined for request " + std::string(action)));
  const std::string request_topic = RequestTopic(base);
  const std::string response_topic = ResponseTopic(base);

  Result<std::string> json = EncodeSortedJson(doc);
  if (json.err) return Failure(json.err);

  // Without an established connection there is no subscription context to live in: the
  // exchange is over before it began.
  if (!client || !sub_ctx) return Failure(Error("response not received"));

  const Context exchange = Context::WithTimeout(*sub_ctx, timings_.request_timeout);
  auto slot = std::make_shared<ResponseSlot>(request_id, exchange);
  // Outcomes are not used: a refused subscription or publication ends in the time-out.
  client->Wait(client->Subscribe(response_topic, kProtocolQos,
                                 [slot](const std::string&, std::string_view payload) {
                                   return slot->Offer(payload);
                                 }),
               exchange);
  client->Wait(client->Publish(request_topic, json.value, kProtocolQos), exchange);
  slot->Answered().Wait();
  client->Wait(client->Unsubscribe(response_topic), *sub_ctx);
  exchange.Cancel();

  if (std::optional<Struct> response = slot->Take())
    return {proto::ToValue(std::move(*response)), Error()};
  return Failure(Error("response not received"));
}

}  // namespace tarnwell::device
