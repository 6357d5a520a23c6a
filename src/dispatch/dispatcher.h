#pragma once
// The one door from the pages to the back end: picks the command by its exact
// name, runs it at once or as a task, and answers through the invoke's
// resolver, always on the main thread and exactly once.
#include <memory>

#include "dispatch/command_lane.h"
#include "dispatch/command_table.h"
#include "dispatch/runtime.h"

namespace vellox {

class Dispatcher {
 public:
  // runtime: where asynchronous commands run; the shared runtime when null.
  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime* runtime = nullptr);

  // True when the name is a command: the dispatcher then owns the invoke
  // (moved from) and answers it, a synchronous command before this returns
  // (on the lane, later: see run_sync_commands_on_lane), an asynchronous one
  // later from its task. False for any other name: the invoke is left as it
  // was, unanswered, for the caller to answer with command_not_found_text.
  bool dispatch_command(Invoke&& invoke);

  // From now on the synchronous commands run on a lane of their own, one
  // after another in the order they came (dispatch/command_lane.h), and are
  // answered from there: the thread that dispatches (the window's) never
  // waits for one, nor for a volume. The desktop app calls it before any
  // command comes; the command runner and most tests keep answering at
  // once.
  void run_sync_commands_on_lane();

  const CommandTable& table() const { return *table_; }
  const AppHandle& app() const { return app_; }

  // The end of the app. From now on an asynchronous command does not run:
  // it is answered with an error at once. The running tasks are asked to
  // stop (task_stop_token), and this returns once every one of them has
  // ended. Called on the host's main thread, it serves the host's loop
  // meanwhile, so that a task waiting for the main thread (a window
  // operation, an answer handed there) still gets it. A synchronous
  // command still runs: it ends before its call returns. On the lane, those
  // not started are answered with that error, and the one running is waited
  // for, unless it is given up (then it is left to return by itself).
  void finish_tasks();

 private:
  std::shared_ptr<const CommandTable> table_;
  AppHandle app_;
  Runtime* runtime_;
  TaskGroup tasks_;
  std::shared_ptr<CommandLane> lane_;
};

// Hands an answer to the resolver on the main thread: at once when called
// there, else posted through the host.
void deliver_answer(Host& host, Resolver resolver, Answer answer);

}  // namespace vellox
