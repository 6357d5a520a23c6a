#pragma once
// Running a program as its own process, the way scripts and the desktop
// start it, and collecting what it wrote.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vellox::testing {

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // -1: not started, or ended by a signal
  int signal = 0;      // the signal that ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is the program itself), input on its
// standard input, in the environment of the test. A program that cannot be
// started fails the test. With a time limit, a program still running when
// it is up is killed (SIGKILL) and reported as timed out: a program that
// hangs ends the test, not the test run.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "",
                          std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// An advisory lock (flock, exclusive) on the file or folder at path, held
// by a process of its own (another copy of the program in the middle of its
// work, a program of the user's) from construction until it is let go or
// the value is dropped. A missing file is made for it.
class LockHeldApart {
 public:
  // With wait false the process takes it only where it is free at once,
  // as another copy trying between two steps of this one's work would.
  explicit LockHeldApart(const std::filesystem::path& path, bool wait = true);
  ~LockHeldApart() { let_go(); }
  LockHeldApart(const LockHeldApart&) = delete;
  LockHeldApart& operator=(const LockHeldApart&) = delete;
  // Whether the process took it.
  bool held() const { return held_; }
  void let_go();

 private:
  int pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// Longer than any answer that is not held needs, even on a loaded machine
// under the sanitizers: a command still running then is taken for one that
// waits without end.
inline constexpr std::chrono::seconds kNoAnswerAfter{60};

// Looks at condition every 10 ms until it holds (true) or kNoAnswerAfter
// has passed (false).
bool wait_for(const std::function<bool()>& condition);

}  // namespace vellox::testing
