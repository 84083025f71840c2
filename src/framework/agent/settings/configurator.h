#pragma once
// Configurator: reads the configuration file into the configuration loader and extracts the
// validated agent settings from it.
//
// It holds a reference to the process-wide Loader, which must outlive it. Used once by
// start-up, on one thread: LoadConfigFile at most once (only when a configuration file is
// named), then AgentConfig once.

#include <string_view>

#include "framework/agent/settings/agent_config.h"
#include "framework/agent/settings/loader.h"
#include "base/error.h"

namespace tarnwell::settings {

class Configurator {
 public:
  explicit Configurator(Loader& loader) : loader_(loader) {}

  // Finds and reads the configuration file named by path into the loader:
  //  - the expected agent type ("type" from the environment or the default) must not be
  //    empty: "you must specify a default agent type";
  //  - path's directory (made absolute; a first element $HOME or $NAME is replaced by the
  //    home directory or the variable's value) is added to the search directories; path's
  //    file name without its extension becomes the base name ("config" when nothing is left);
  //  - the first <dir>/<base>.<ext> that exists, over the directories in order and the
  //    extensions of formats::SupportedFormats in order, is read in the format of its
  //    extension. None: `Config File "<base>" Not Found in "[<dirs>]"`; unreadable: the
  //    system's message; unparseable: "While parsing config: <message>";
  //  - afterwards the resolved type must be empty or the expected one:
  //    "<type> is the wrong agent type. The agent type must be: <expected>".
  Error LoadConfigFile(std::string_view path);

  // Decodes the known keys into an AgentConfig with lenient conversion and checks the
  // mandatory fields in the order id, token, type, gateway ("missing agent <key>"). On error
  // the returned record is empty.
  Result<settings::AgentConfig> AgentConfig() const;

 private:
  Loader& loader_;
};

Configurator NewConfigurator(Loader& loader);

}  // namespace tarnwell::settings
