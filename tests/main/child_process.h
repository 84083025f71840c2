#pragma once
// Runs a program as a child process with a given environment and working directory and
// collects its exit status, standard output and standard error. For process-level tests.

#include <map>
#include <string>
#include <vector>

namespace tarnwell::testing {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// The environment is exactly `env` plus the sanitizer options of the test process.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd = "");

}  // namespace tarnwell::testing
