#pragma once
// A command of the headless runner in a process of its own, as another copy
// of the program or a script runs it beside the one under test.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// Another copy of the program running one command on the same user folders,
// held at the first call of `operation` (the test build's fault plan,
// "hold:<operation>:<file>") until let go; the release file and its
// "<file>.held" lie in `folder`.
class OtherCopy {
 public:
  OtherCopy(const std::string& invoke_path, const std::filesystem::path& folder, const std::string& operation,
            const std::string& command, Json args = Json::object(), std::vector<std::string> env = {});
  ~OtherCopy();
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;

  // Until its call is held, or it ended without reaching it: whether it is
  // held.
  bool wait_until_held();
  void let_go();
  // Whether its process has ended (it answered, or it died).
  bool ended() const { return done_; }
  // Lets it go and waits for its end.
  ProcessResult answer();

 private:
  std::filesystem::path release_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  ProcessResult result_;
};

}  // namespace vellox::testing
