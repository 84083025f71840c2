// Starting the agent (or another program under measurement) as a child process of a benchmark,
// so that its CPU time and memory are its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnwell::bench {

// Where a child's standard output goes: inherited when `path` is empty, else that file
// (truncated or appended to), with its standard error too when `with_stderr`.
struct ChildOutput {
  std::string path;
  bool append = false;
  bool with_stderr = false;
};

// Starts `binary` with `args` and this process's environment. Returns the child's pid, or -1 if
// it could not be started.
inline pid_t Spawn(const std::string& binary, std::vector<std::string> args,
                   const ChildOutput& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.path.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.path.c_str(),
                                     O_WRONLY | O_CREAT | (out.append ? O_APPEND : 0), 0644);
    if (out.with_stderr) posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Its standard output goes to /dev/null unless `keep_stdout`.
inline pid_t SpawnQuiet(const std::string& binary, std::vector<std::string> args,
                        bool keep_stdout = false) {
  return Spawn(binary, std::move(args), keep_stdout ? ChildOutput{} : ChildOutput{"/dev/null"});
}

}  // namespace tarnwell::bench
