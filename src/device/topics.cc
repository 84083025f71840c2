#include "device/topics.h"

#include <utility>

namespace tarnwell::device {

namespace {

// The format must contain %s, whose two characters are replaced by base: "%s/request" with
// "mn/data" gives "mn/data/request".
std::string FormatTopic(std::string_view format, std::string_view base) {
  std::string out;
  const size_t at = format.find("%s");
  out.reserve(format.size() + base.size());
  out.append(format.substr(0, at));
  out.append(base);
  out.append(format.substr(at + 2));
  return out;
}

}  // namespace

const TopicTable& MNTopics() {
  static const TopicTable* const kTable = new TopicTable{
      {std::string(DataProp), std::string(DataTopic)},
      {std::string(AlarmProp), std::string(AlarmTopic)},
      {std::string(PlcStatusProp), std::string(PlcStatusTopic)},
      {std::string(ConfigUpdateProp), std::string(ConfigUpdateTopic)},
      {std::string(AllDataAction), std::string(AllDataTopic)},
      {std::string(ControlAction), std::string(ControlTopic)},
  };
  return *kTable;
}

const TopicTable& ReverseMNTopics() {
  static const TopicTable* const kTable = [] {
    auto* reverse = new TopicTable;
    for (const auto& [name, topic] : MNTopics()) reverse->emplace(topic, name);
    return reverse;
  }();
  return *kTable;
}

std::string_view TopicOf(std::string_view name) {
  const auto& table = MNTopics();
  auto it = table.find(name);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view NameOfTopic(std::string_view topic) {
  const auto& table = ReverseMNTopics();
  auto it = table.find(topic);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::string RequestTopic(std::string_view base) { return FormatTopic(kRequestTopicFormat, base); }
std::string ResponseTopic(std::string_view base) { return FormatTopic(kResponseTopicFormat, base); }

}  // namespace tarnwell::device
