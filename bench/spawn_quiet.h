// Starting the agent (or another program under measurement) as a child process of a benchmark,
// so that its CPU time and memory are its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarnwell::bench {

// Starts `binary` with `args` and this process's environment; its standard output goes to
// /dev/null unless `keep_stdout`. Returns the child's pid, or -1 if it could not be started.
inline pid_t SpawnQuiet(const std::string& binary, std::vector<std::string> args,
                        bool keep_stdout = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!keep_stdout) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tarnwell::bench
