#pragma once
// Running a program as its own process, the way scripts and the desktop
// start it, and collecting what it wrote.
#include <string>
#include <vector>

namespace vellox::testing {

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // -1: not started, or ended by a signal
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is the program itself), input on its
// standard input, in the environment of the test. A program that cannot be
// started fails the test.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "");

}  // namespace vellox::testing
