#pragma once
// Reading scenarios from YAML.
//
// Every error names the place and the reason as "<source>:<line>: <reason>", for
// example "demo.yaml:14: unknown step 'actoin' (expected one of: ...)". Malformed input
// of any kind yields an error, never an exception or a crash.
//
// Before parsing, "${NAME}" is replaced by the value of the variable NAME (from --set
// NAME=VALUE); a reference to an undefined variable is an error on its line.
//
// The format (see tools/scenarios/example.yaml for a commented example):
//   name: text
//   things:            list of {id, type, attributes, config, properties}
//   steps:             list of steps, each a map with one of the keys
//                      comState, declare, thing, config, property, delete, write, writes,
//                      action, delay, waitFor, repeat (plus "expect" on command steps)
//   end:               hold | close | terminate | {close: <gRPC code>, message: text}
// Pure functions; safe from any thread.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/gateway_sim/scenario.h"

namespace tarnwell::gatewaysim {

using Variables = std::map<std::string, std::string>;

Result<Scenario> ParseScenario(std::string_view text, std::string_view source,
                               const Variables& vars = {});

// Reads and parses a file; `path` is the source name in errors.
Result<Scenario> LoadScenarioFile(const std::string& path, const Variables& vars = {});

// Replaces "${NAME}" references; exposed for tests of the variable syntax.
Result<std::string> SubstituteVariables(std::string_view text, std::string_view source,
                                        const Variables& vars);

// The number of a gRPC status code name ("NOT_FOUND" is 5), or -1.
int StatusCodeFromName(std::string_view name);

}  // namespace tarnwell::gatewaysim
