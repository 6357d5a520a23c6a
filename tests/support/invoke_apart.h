#pragma once
// A command of the headless runner in a process of its own, as another copy
// of the program or a script runs it beside the one under test.
#include <chrono>
#include <string>
#include <vector>

#include "error.h"
#include "support/process.h"

namespace vellox::testing {

// Runs command with args through the runner at invoke_path, with env's
// additions ("NAME=value") to the test's environment. One still running
// after limit is killed and reported as timed out: a command that waits
// without end fails its test, not the test run.
ProcessResult invoke_apart(const std::string& invoke_path, const std::string& command, const Json& args,
                           const std::vector<std::string>& env, std::chrono::seconds limit);

// What the command answered: {"ok": <value>} or {"err": <error>}; where it
// answered nothing, how its process ended, in words.
Json answer_of(const ProcessResult& r, std::chrono::seconds limit);

}  // namespace vellox::testing
