/*
 * Builds fault plans keyed on the number of a mutating call and runs work under them in forked
 * children. A counting run with k = 0 collects the name of each call; the sweep then repeats
 * prepare, fork and check for k from 1 up to that count. The child reports through a pipe, names
 * first and answer last, which lets the parent tell a finished run from one that ended early.
 */
#include "support/fault_sweep.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vellox::testing {

PlanAt failing(int errnum, BeforeCall before_call) {
  return [errnum, before_call](std::uint64_t k) {
    // The counting run injects no fault but keeps the hook, so whatever the hook does happens
    // there as well.
    if (k == 0) return platform::FaultPlan{platform::FaultPlan::Action::None, 0, 0, before_call};
    return platform::FaultPlan{platform::FaultPlan::Action::Fail, k, errnum, before_call};
  };
}

PlanAt crashing(BeforeCall before_call) {
  return [before_call](std::uint64_t k) {
    if (k == 0) return platform::FaultPlan{platform::FaultPlan::Action::None, 0, 0, before_call};
    return platform::FaultPlan{platform::FaultPlan::Action::Crash, k, 0, before_call};
  };
}

PlanAt RenameAway::plan_at() {
  return [this](std::uint64_t k) {
    platform::FaultPlan plan;
    // Calls are numbered from 1, so k = 0 matches none and the counting run leaves the folder in
    // place. The plan points at this object, which must outlive it.
    plan.before_call = [this, k](std::uint64_t call, std::string_view) {
      if (call == k && !renamed_) {
        std::filesystem::rename(folder_, away_);
        renamed_ = true;
      }
      return 0;
    };
    return plan;
  };
}

void RenameAway::put_back() {
  // Looks at the disk and not at renamed_: a rename made in a forked child sets the flag only in
  // the child's memory, while the moved folder is there for the parent too.
  if (std::filesystem::exists(away_)) {
    std::filesystem::remove_all(folder_);
    std::filesystem::rename(away_, folder_);
  }
  renamed_ = false;
}

platform::FaultPlan counting_plan(const PlanAt& plan_at, std::vector<std::string>& operations) {
  platform::FaultPlan plan = plan_at(0);
  // Calls may come from several threads at once; each name goes to its
  // call's place.
  auto guard = std::make_shared<std::mutex>();
  plan.before_call = [&operations, guard, inner = plan.before_call](std::uint64_t call, std::string_view operation) {
    {
      std::lock_guard lock(*guard);
      // With threads, call 3 may arrive before call 2: the list grows to three and the second
      // place stays empty until its own call fills it.
      if (operations.size() < call) operations.resize(call);
      operations[call - 1] = operation;
    }
    return inner ? inner(call, operation) : 0;
  };
  return plan;
}

std::string sweep_trace(std::string_view what, std::uint64_t k, const std::vector<std::string>& operations) {
  std::string out = std::string(what) + " at mutating call " + std::to_string(k) + " of " +
                    std::to_string(operations.size());
  if (k >= 1 && k <= operations.size()) out += " (" + operations[k - 1] + ")";
  return out;
}

void report_unreached_call(std::string_view what, std::uint64_t k, std::uint64_t made,
                           const std::vector<std::string>& operations) {
  ADD_FAILURE() << what << ": " << kSweepAttempts << " runs never reached mutating call " << k << " of "
                << operations.size() << " (the last one stopped after " << made
                << " calls); the work makes fewer calls than the run without a fault, so call " << k
                << " went untested";
}

namespace {

void write_all(int fd, const std::string& text) {
  // A write to a pipe may take only part of the text, so the loop goes on from where the last one
  // stopped.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildRun run_in_child(const platform::FaultPlan& plan, const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the child";
    return {};
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ADD_FAILURE() << "the child could not be started";
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<std::string> operations;
    // Wraps the given plan whatever number is asked for, so its fault stays in force while the
    // names are noted in the child's own list.
    platform::set_fault_plan(counting_plan([&plan](std::uint64_t) { return plan; }, operations));
    const std::string answer = work();
    // The names of the calls, one a line, then an empty line; the answer is
    // the rest.
    std::string text;
    for (const auto& operation : operations) text += operation + "\n";
    write_all(fds[1], text + "\n" + answer);
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // Reaped only after the pipe is drained: a child with more text than the pipe holds blocks in
  // write until someone reads.
  waitpid(pid, &status, 0);
  ChildRun out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  std::size_t at = 0;
  // For "open\nrename\n\nok" this yields the operations open and rename, then the empty line marks
  // the answer "ok". Without an empty line the child died before reporting, and answered stays
  // false.
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (end == at) {
      out.answered = true;
      out.answer = text.substr(at + 1);
      break;
    }
    out.operations.push_back(text.substr(at, end - at));
  }
  if (out.answered) out.calls = out.operations.size();
  return out;
}

std::uint64_t sweep_calls_in_child(std::string_view what, const PlanAt& plan_at, const std::function<void()>& prepare,
                                   const std::function<std::string()>& work,
                                   const std::function<void(std::uint64_t k, const ChildRun& run)>& check) {
  std::vector<std::string> operations;
  {
    SCOPED_TRACE(std::string(what) + " without a fault");
    prepare();
    const ChildRun clean = run_in_child(plan_at(0), work);
    if (!clean.answered) {
      ADD_FAILURE() << what << ": no answer from the run without a fault";
      return 0;
    }
    operations = clean.operations;
    check(0, clean);
    if (::testing::Test::HasFatalFailure()) return operations.size();
  }
  const std::uint64_t calls = operations.size();
  for (std::uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE(sweep_trace(what, k, operations));
    for (int attempt = 1;; ++attempt) {
      // Every attempt starts from a fresh preparation, so a run that fell short leaves nothing to
      // the next that prepare puts back.
      prepare();
      const ChildRun run = run_in_child(plan_at(k), work);
      // A child that did not answer ended at call k, or on its own way:
      // either is for the check to judge.
      if (!run.answered || run.calls >= k) {
        check(k, run);
        break;
      }
      if (attempt == kSweepAttempts) {
        report_unreached_call(what, k, run.calls, operations);
        break;
      }
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  return calls;
}

}  // namespace vellox::testing
