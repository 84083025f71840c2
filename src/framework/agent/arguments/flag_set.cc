#include "framework/agent/arguments/flag_set.h"

#include <algorithm>

#include "framework/agent/settings/bool_text.h"

namespace tarnwell::arguments {

void FlagSet::Text(std::string name, std::string default_value, std::string help) {
  flags_.push_back(
      Flag{std::move(name), FlagType::kText, std::move(default_value), std::move(help)});
}

void FlagSet::Boolean(std::string name, bool default_value, std::string help) {
  flags_.push_back(
      Flag{std::move(name), FlagType::kBoolean, default_value ? "true" : "false", std::move(help)});
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> FlagSet::Given(std::string_view name) const {
  auto it = given_.find(name);
  if (it == given_.end()) return std::nullopt;
  return it->second;
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  using Kind = ParseOutcome::Kind;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg[1] != '-') {
      // One-letter flags: only -h exists.
      if (arg[1] == 'h') return {Kind::kHelp, ""};
      return {Kind::kFailed, std::string("unknown shorthand flag: '") + arg[1] + "' in " + arg};
    }
    std::string_view body = std::string_view(arg).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return {Kind::kFailed, "bad flag syntax: " + arg};
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help") return {Kind::kHelp, ""};
      return {Kind::kFailed, "unknown flag: --" + name};
    }
    if (flag->type == FlagType::kBoolean) {
      if (!value) {
        value = "true";
      } else {
        auto b = settings::ParseBool(*value);
        if (!b) {
          return {Kind::kFailed,
                  "invalid argument \"" + *value + "\" for \"--" + name + "\" flag: not a boolean"};
        }
        value = *b ? "true" : "false";
      }
    } else if (!value) {
      if (i + 1 >= args.size()) return {Kind::kFailed, "flag needs an argument: --" + name};
      value = args[++i];
    }
    given_[name] = std::move(*value);
  }
  return {Kind::kOk, ""};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string head = "      --" + f->name + (f->type == FlagType::kText ? " string" : "");
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = "Usage of " + program_ + ":\n";
  for (size_t i = 0; i < sorted.size(); ++i) {
    out += heads[i] + std::string(width - heads[i].size() + 3, ' ') + sorted[i]->help;
    const Flag& f = *sorted[i];
    if (f.type == FlagType::kBoolean ? f.default_value == "true" : !f.default_value.empty()) {
      out += " (default " +
             (f.type == FlagType::kText ? "\"" + f.default_value + "\"" : f.default_value) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarnwell::arguments
