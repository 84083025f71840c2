#pragma once
// Start-up of the agent program: command line, environment, configuration file, the version
// banner and the validated settings, up to the hand-over to the gateway connection
// supervisor.
//
// RunStartup returns the process exit status:
//   0  after the documentation and after the banner when the version was asked for;
//   what the hand-over (`run`) returns once it has started: the supervisor's exit status
//      (client::ExitStatus: 0 stopped or disabled, 3-6 the ways a run gives up);
//   1  after a fatal message on the error stream ("error displaying documentation: ...",
//      "error loading config file: ...", "agent configuration error: ..."), each one line
//      prefixed with the local time as "2022/01/14 14:05:43 ";
//   2  after a command-line error (the error and the usage summary on the error stream),
//      after --help/-h (usage on the error stream, a notice on the output stream) and for an
//      invalid configuration.
// Nothing is logged here: the structured logger is created by the supervisor.

#include <sys/resource.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/agent/settings/agent_config.h"
#include "framework/agent/settings/loader.h"
#include "base/error.h"

namespace tarnwell {

struct StartupOptions {
  std::ostream* out;        // the version banner, the help notice
  std::ostream* err;        // fatal messages, usage summaries
  settings::EnvLookup env;  // the environment
  std::function<Error()> show_user_docs;
  // The hand-over with the validated settings (creating the agent and running the
  // supervisor); returns the exit status. Empty: start-up ends with 0 after validation.
  std::function<int(const settings::AgentConfig&)> run;
};

// Standard output and error, the process environment, ShowUserDocs, no hand-over.
StartupOptions DefaultStartupOptions();

// args are the words after the program name.
int RunStartup(const std::vector<std::string>& args, const StartupOptions& options);

// The open-file limit of the process after RaiseOpenFileLimit.
struct OpenFileLimit {
  rlim_t soft = 0;    // the limit in force
  rlim_t hard = 0;    // its ceiling
  rlim_t before = 0;  // the soft limit found at start
  int error = 0;      // errno of a failed getrlimit/setrlimit, 0 when none failed
};

// Every device link holds a socket, so the soft open-file limit caps the number of devices
// (service managers commonly start a service with 1,024). Raises the soft limit to the hard
// limit (or to the kernel's fs.nr_open when the hard limit is unlimited) and returns what is in
// force. Never lowers a limit; a failure leaves the limit as it was.
OpenFileLimit RaiseOpenFileLimit();

// Descriptors the agent keeps for itself (gateway channel, logging, timers, the signal
// thread...); what is left over serves the device links.
inline constexpr rlim_t kReservedFileDescriptors = 64;
// Each device link holds its socket (the MQTT client is created without its wake-up socket pair:
// device/link_descriptors.h).
inline constexpr rlim_t kDescriptorsPerDevice = 1;
// Below this soft limit the agent warns at start: it would carry fewer than about 4,000 devices.
inline constexpr rlim_t kLowOpenFileLimit = 4096;

}  // namespace tarnwell
