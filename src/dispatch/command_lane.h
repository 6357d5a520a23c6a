#pragma once
// The lane the pages' synchronous commands run on in the desktop app, off
// the window's thread, which so never waits on a volume: one command at a
// time, in the order the pages sent them, as the window's thread ran them
// before. Each answer is handed on as the command's own (to the main
// thread, deliver_answer).
//
// A command still running when kLaneBound is spent is asked after: the
// volumes of the folders it works in (the storage, a folder opened, the
// app's own records: platform/command_work.h) are looked at
// (platform::volumes_answer, within the last kLeastWaitPerLook of the
// bound). Where every one answers, the volume is only slow (a disk spinning
// up, a large storage): the command is waited for, and asked after again
// each bound; so is one that works in no folder (the window's, a program
// launched). Where one does not answer, it is given up: answered as a
// storage that does not answer (storage_not_answering), its task stop
// requested, and nothing it does from then on lands. The lane goes on with a thread of its own; the one given up
// is left to return whenever the volume answers. The look left waiting on
// that volume keeps later commands off it until it answers: the storage's
// lookup then answers at once (platform::left_waiting_at), so no second
// thread waits there.
//
// A command given up holds its own copies of what it uses (the app's handle,
// its call), never the lane's: whenever it returns, they are still there.
// One that returns once the lane is closed (the app ending) lets go of
// nothing, so that nothing of the app is torn down on its thread; and the
// process ends without its static destructors while one has not returned
// (commands_left_waiting).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "dispatch/command_table.h"
#include "platform/bounded_look.h"

namespace vellox {

// How long a command runs before its volumes are asked after: the one
// bound of the way out (platform::kOtherVolumesWait).
inline constexpr std::chrono::milliseconds kLaneBound = platform::kOtherVolumesWait;

struct LaneJob {
  // What the command runs, with its own copies of everything it uses.
  std::function<Answer()> run;
  // Hands its answer on; called once, with the command's answer or with the
  // one of a command given up.
  std::function<void(Answer)> answer;
};

class CommandLane {
 public:
  CommandLane();
  // Closes the lane and waits for what runs on it (finish).
  ~CommandLane();
  CommandLane(const CommandLane&) = delete;
  CommandLane& operator=(const CommandLane&) = delete;

  // Queues the job behind those sent before (moved from). False once the
  // lane is closed: the job is left as it was, not run.
  bool push(LaneJob&& job);

  // From now on no job is taken; those queued and not started are answered
  // ended (and not run).
  void close(Answer ended);
  // Nothing queued, and nothing running that was not given up.
  bool idle() const;
  // After close, once idle: the lane's threads end and are joined (a thread
  // left with a command given up is not waited for).
  void finish();

  // What the lane's threads share with it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Commands given up whose thread has not returned, in the whole process.
std::size_t commands_left_waiting();

}  // namespace vellox
