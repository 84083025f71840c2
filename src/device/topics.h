#pragma once
// Names and topics of the Tarnwell device protocol.
//
// A Tarnwell device publishes its documents on fixed MQTT topics below "mn/" and answers
// requests on "<base topic>/request" with documents on "<base topic>/response". The two
// tables map between the platform's property and action names and those base topics.
// Everything here is constant after static initialisation; safe from any thread.

#include <map>
#include <string>
#include <string_view>

namespace tarnwell::device {

// Property names.
inline constexpr std::string_view DataProp = "data";
inline constexpr std::string_view AlarmProp = "alarm";
inline constexpr std::string_view PlcStatusProp = "plcStatus";
inline constexpr std::string_view ConfigUpdateProp = "configUpdate";

// Action names answered by the device itself.
inline constexpr std::string_view AllDataAction = "allData";
inline constexpr std::string_view PlcStatusAction = "plcStatus";  // same text as the property
inline constexpr std::string_view ControlAction = "control";

// Quality of service of every subscription and publication of the device protocol.
inline constexpr int kProtocolQos = 1;

// MQTT base topics.
inline constexpr std::string_view DataTopic = "mn/data";
inline constexpr std::string_view AlarmTopic = "mn/alarm";
inline constexpr std::string_view PlcStatusTopic = "mn/plcStatus";
inline constexpr std::string_view ConfigUpdateTopic = "mn/configUpdate";
inline constexpr std::string_view AllDataTopic = "mn/allData";
inline constexpr std::string_view ControlTopic = "mn/control";

// Members of request and response documents.
inline constexpr std::string_view kRequestIdKey = "id";
inline constexpr std::string_view kRequestVersionKey = "version";
inline constexpr std::string_view kRequestParamsKey = "params";

// Formats of the request and response topics of an action's base topic.
inline constexpr std::string_view kRequestTopicFormat = "%s/request";
inline constexpr std::string_view kResponseTopicFormat = "%s/response";

using TopicTable = std::map<std::string, std::string, std::less<>>;

// Property or action name -> base topic. Six entries; "plcStatus" serves as property and action.
const TopicTable& MNTopics();
// Base topic -> property or action name; the exact inverse of MNTopics.
const TopicTable& ReverseMNTopics();

// The base topic of a name, or empty when the name has none.
std::string_view TopicOf(std::string_view name);
// The name a topic maps to, or empty when the topic is not one of the device's base topics.
std::string_view NameOfTopic(std::string_view topic);

// "<base>/request" and "<base>/response".
std::string RequestTopic(std::string_view base);
std::string ResponseTopic(std::string_view base);

}  // namespace tarnwell::device
