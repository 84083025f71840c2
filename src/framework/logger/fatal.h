#pragma once
// Fatal messages: what the program writes to standard error when it stops before (or
// without) the structured log: one line, the local date and time as
// "2022/01/14 14:05:43 ", then the message.

#include <string>
#include <string_view>

namespace tarnwell::logger {

// "yyyy/mm/dd hh:mm:ss <message>\n" with the current local time.
std::string FatalLine(std::string_view message);

// Writes FatalLine(message) to standard error and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace tarnwell::logger
