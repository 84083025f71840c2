#include "main/startup.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "framework/agent/arguments/flag_set.h"
#include "framework/agent/arguments/required_arguments.h"
#include "framework/agent/settings/configurator.h"
#include "framework/logger/fatal.h"
#include "main/build_info.h"
#include "main/show_user_docs.h"

namespace tarnwell {
namespace {

constexpr const char* kProgramName = "osrik-tarnwell";
constexpr const char* kEnvPrefix = "tarnwell";

// Returns the status it was given, so a caller can report a fatal message and leave start-up in
// one statement.
int Stop(std::ostream& err, const std::string& message, int status) {
  err << logger::FatalLine(message);
  err.flush();
  return status;
}

// fs.nr_open: the most descriptors a process may have, the ceiling of an "unlimited" hard limit.
rlim_t KernelFileCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1024 * 1024;  // the kernel's default
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit result;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    result.error = errno;
    return result;
  }
  result.before = result.soft = lim.rlim_cur;
  result.hard = lim.rlim_max;
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? KernelFileCeiling() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    rlimit raised{target, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.soft = target;
    } else {
      result.error = errno;
    }
  }
  return result;
}

StartupOptions DefaultStartupOptions() {
  return StartupOptions{&std::cout, &std::cerr, settings::ProcessEnv(), ShowUserDocs, nullptr};
}

int RunStartup(const std::vector<std::string>& args, const StartupOptions& o) {
  std::ostream& out = *o.out;
  std::ostream& err = *o.err;

  // 1-3: the loader, the flags and the loader's sources.
  settings::Loader loader(o.env);
  settings::Configurator configurator = settings::NewConfigurator(loader);
  arguments::FlagSet flags(kProgramName);
  arguments::RequiredArguments(flags);
  loader.SetEnvPrefix(kEnvPrefix);
  loader.AutomaticEnv();
  loader.SetDefault(settings::kTypeKey, std::string(settings::kDefaultType));
  loader.SetDefault(settings::kGatewayKey, std::string(settings::kDefaultGateway));

  // 4: the command line.
  arguments::ParseOutcome parsed = flags.Parse(args);
  if (parsed.kind == arguments::ParseOutcome::Kind::kHelp) {
    err << flags.Usage();
    err.flush();
    out << "help requested\n";
    out.flush();
    return 2;
  }
  if (parsed.kind == arguments::ParseOutcome::Kind::kFailed) {
    err << parsed.error << "\n" << flags.Usage();
    err.flush();
    return 2;
  }

  // 5: every flag resolves through the loader from here on.
  for (const auto& f : flags.Flags()) {
    auto given = flags.Given(f.name);
    if (f.type == arguments::FlagType::kBoolean) {
      loader.BindFlag(f.name, f.default_value == "true",
                      given ? std::optional<settings::Json>(*given == "true") : std::nullopt);
    } else {
      loader.BindFlag(f.name, f.default_value,
                      given ? std::optional<settings::Json>(*given) : std::nullopt);
    }
  }

  // 6: the documentation instead of a run.
  if (loader.GetBool(arguments::kUserDocsFlag)) {
    if (Error e = o.show_user_docs ? o.show_user_docs() : Error("no documentation")) {
      return Stop(err, "error displaying documentation: " + e.Text(), 1);
    }
    return 0;
  }

  // 7-8: the banner, on every start that gets this far.
  out << "Version : " << VVersion << "\nCommit  : " << VCommit << "\nBuilt   : " << VDate << "\n";
  out.flush();
  if (loader.GetBool(arguments::kVersionFlag)) return 0;

  // 9-11: the settings.
  if (std::string path = loader.GetString(arguments::kConfigFileFlag); !path.empty()) {
    if (Error e = configurator.LoadConfigFile(path))
      return Stop(err, "error loading config file: " + e.Text(), 1);
  }
  auto config = configurator.AgentConfig();
  if (config.err) return Stop(err, "agent configuration error: " + config.err.Text(), 1);
  const settings::AgentConfig& c = config.value;
  if (c.id.empty() || c.token.empty() || c.gateway.empty() || c.type.empty()) {
    return Stop(err, "invalid agent configuration", 2);
  }

  // 12-13: the agent and the supervisor own the process from here on.
  return o.run ? o.run(c) : 0;
}

}  // namespace tarnwell
