#pragma once
// The user documentation compiled into the program.
//
// Four Markdown documents, each beginning with a level-1 heading and ending with a
// line break. The texts live for the whole run of the program (static storage); all
// functions are safe to call from any thread.

#include <string>
#include <string_view>

namespace tarnwell::docs {

std::string_view DocsAboutAgent();      // "About this agent"
std::string_view DocsCompatibility();   // "Compatibility"
std::string_view DocsDeviceSettings();  // "Device settings"
std::string_view DocsHowToExecute();    // "Executing this version"

// The four documents in the order above, joined with one "\n" between them.
// Built once, on the first call.
const std::string& UserDocs();

}  // namespace tarnwell::docs
