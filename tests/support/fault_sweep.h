#pragma once
// Making every mutating call of a piece of work fail, or the process die
// right before it, one call at a time. A sweep runs the work once without a
// fault to count its calls, then once more for every call k with the plan
// for k set, and hands each run to the test's own checks under a trace that
// names k. The plan is cleared when the work returns, and when it throws.
//
// A run that ends before making call k tested nothing at k: the work made
// fewer calls than the counting run, because of threads or of something the
// last run left behind that prepare() did not put back. Such a run is not
// judged; it is tried again, and when no attempt reaches call k the sweep
// fails, naming k, so that no call is ever left out unseen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace vellox::testing {

using BeforeCall = std::function<int(std::uint64_t call, std::string_view operation)>;
// The plan of the run whose k-th call is hit; k = 0 is the run without a
// fault that counts the calls.
using PlanAt = std::function<platform::FaultPlan(std::uint64_t k)>;

// The k-th call fails with errnum without touching the disk.
PlanAt failing(int errnum, BeforeCall before_call = nullptr);
// The process ends (_exit) right before the k-th call.
PlanAt crashing(BeforeCall before_call = nullptr);
// The exit code of a process ended by a planned crash.
inline constexpr int kCrashExitCode = 86;

// Another program renaming a folder (a storage) away right before mutating
// call k of a run, once. put_back() (in a sweep's prepare) moves it back,
// over whatever a run may have made at its place, and forgets the rename.
class RenameAway {
 public:
  RenameAway(std::filesystem::path folder, std::filesystem::path away)
      : folder_(std::move(folder)), away_(std::move(away)) {}
  PlanAt plan_at();
  void put_back();
  bool renamed() const { return renamed_; }
  // Where the folder is now.
  const std::filesystem::path& folder_now() const { return renamed_ ? away_ : folder_; }

 private:
  std::filesystem::path folder_, away_;
  bool renamed_ = false;
};

// A fault plan set for as long as it lives.
class ScopedFaultPlan {
 public:
  explicit ScopedFaultPlan(const platform::FaultPlan& plan) { platform::set_fault_plan(plan); }
  ~ScopedFaultPlan() { platform::clear_fault_plan(); }
  ScopedFaultPlan(const ScopedFaultPlan&) = delete;
  ScopedFaultPlan& operator=(const ScopedFaultPlan&) = delete;
};

// "<what> at mutating call k of n (<operation>)": the trace of one run.
std::string sweep_trace(std::string_view what, std::uint64_t k, const std::vector<std::string>& operations);

// Runs of call k that may end before reaching it, before the sweep fails.
inline constexpr int kSweepAttempts = 3;
// The failure of a sweep whose runs never reached call k: they stopped
// after `made` calls.
void report_unreached_call(std::string_view what, std::uint64_t k, std::uint64_t made,
                           const std::vector<std::string>& operations);

// In this process: prepare() puts things as every run starts them (no plan
// is set while it runs); work() runs under the plan and answers a result;
// check(k, result) judges it, k = 0 for the counting run; a check that
// takes (k, operation, result) also learns the name of call k ("" for the
// counting run). A fatal failure ends the sweep. Answers the number of
// calls of the run without a fault.
// The plan of the counting run, noting the name of every call in operations.
platform::FaultPlan counting_plan(const PlanAt& plan_at, std::vector<std::string>& operations);

template <class Prepare, class Work, class Check>
std::uint64_t sweep_calls(std::string_view what, const PlanAt& plan_at, Prepare&& prepare, Work&& work,
                          Check&& check) {
  std::uint64_t made = 0;  // the calls of the last run
  auto run = [&](const platform::FaultPlan& plan) {
    prepare();
    ScopedFaultPlan scoped(plan);
    auto result = work();
    made = platform::mutating_call_count();
    platform::clear_fault_plan();
    return result;
  };
  std::vector<std::string> operations;
  auto judge = [&](std::uint64_t k, auto& result) {
    if constexpr (std::is_invocable_v<Check&, std::uint64_t, const std::string&, decltype(result)>)
      check(k, k == 0 ? std::string() : operations[k - 1], result);
    else
      check(k, result);
  };
  {
    SCOPED_TRACE(std::string(what) + " without a fault");
    auto result = run(counting_plan(plan_at, operations));
    judge(std::uint64_t{0}, result);
    if (::testing::Test::HasFatalFailure()) return operations.size();
  }
  const std::uint64_t calls = operations.size();
  for (std::uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE(sweep_trace(what, k, operations));
    for (int attempt = 1;; ++attempt) {
      auto result = run(plan_at(k));
      if (made >= k) {
        judge(k, result);
        break;
      }
      if (attempt == kSweepAttempts) {
        report_unreached_call(what, k, made, operations);
        break;
      }
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  return calls;
}

// What a run in a child process came to.
struct ChildRun {
  int exit_code = -1;          // -1: ended by a signal
  bool answered = false;       // the work returned and its answer came back
  std::string answer;          // what the work returned
  std::uint64_t calls = 0;     // mutating calls made, when it answered
  std::vector<std::string> operations;  // their names, in order
};

// Forks; the child sets the plan, does the work and sends back its answer
// and its count of mutating calls, then leaves without any clean-up of its
// own (_exit), as a dying process would.
ChildRun run_in_child(const platform::FaultPlan& plan, const std::function<std::string()>& work);

// The same sweep with every run in a child process, for plans that end the
// process and for work whose state must not carry over to the next run.
// The counting run must answer; check(k, run) judges how each run ended
// (a crash ends with kCrashExitCode) and what it left. A child that
// answered after fewer than k calls never reached call k.
std::uint64_t sweep_calls_in_child(std::string_view what, const PlanAt& plan_at, const std::function<void()>& prepare,
                                   const std::function<std::string()>& work,
                                   const std::function<void(std::uint64_t k, const ChildRun& run)>& check);

}  // namespace vellox::testing
