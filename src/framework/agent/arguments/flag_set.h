#pragma once
// FlagSet: the program's long command-line flags.
//
// A flag is written as two hyphens and its name. A text flag takes its value after an equals
// sign or as the next word (--id=7, --id 7); a boolean flag alone means true and takes a
// value only after an equals sign (--debug=false). Words that are not flags are kept as
// positional words and otherwise ignored; "--" ends the flags. "--help" and "-h" ask for the
// usage summary. Not thread-safe: declared, parsed and read on one thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::arguments {

enum class FlagType { kText, kBoolean };

struct Flag {
  std::string name;
  FlagType type = FlagType::kText;
  std::string default_value;  // "" / "false" / "true"
  std::string help;
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kFailed };
  Kind kind = Kind::kOk;
  std::string error;  // for Failed: what was wrong with the command line
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string default_value, std::string help);
  void Boolean(std::string name, bool default_value, std::string help);

  // Parses the words after the program name. Values of flags given more than once: the last.
  ParseOutcome Parse(std::span<const std::string> args);

  // The declared flags, in the order of declaration.
  const std::vector<Flag>& Flags() const { return flags_; }
  // The flag's value as given on the command line; nullopt when it was not given. A boolean
  // flag's value is "true" or "false".
  std::optional<std::string> Given(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

  // "Usage of <program>:" and one line per flag (sorted by name) with its type and help.
  std::string Usage() const;

 private:
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::map<std::string, std::string, std::less<>> given_;
  std::vector<std::string> positional_;
};

}  // namespace tarnwell::arguments
