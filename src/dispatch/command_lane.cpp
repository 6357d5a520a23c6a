#include "dispatch/command_lane.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/runtime.h"
#include "platform/command_work.h"

namespace vellox {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: a thread left with a command given up may return while
// the process ends.
std::atomic<std::size_t>& left_waiting() {
  static auto* const count = new std::atomic<std::size_t>(0);
  return *count;
}

// What commands given up held when they returned after their lane was
// closed: kept, never let go of (see run_commands).
struct Kept {
  std::mutex mutex;
  std::vector<std::function<Answer()>> commands;
};
Kept& kept() {
  static auto* const instance = new Kept();
  return *instance;
}

// One command taken by a runner: shared by the runner, which runs it, and
// the lane's thread, which asks after it.
struct Running {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool given_up = false;
  // Taken by whichever answers: the runner with the command's answer, or
  // the lane's thread when it gives the command up.
  std::function<void(Answer)> answer;
  const std::shared_ptr<platform::CommandWork> work = std::make_shared<platform::CommandWork>();
  std::stop_source stop;
};

Answer not_answering(const std::vector<std::filesystem::path>& roots) {
  std::optional<std::string> detail;
  if (!roots.empty()) detail = sanitize_utf8(roots.front().native());
  return Answer{false, app_error_to_json(storage_not_answering(std::move(detail)))};
}

}  // namespace

// The runner takes the commands from the queue itself, so that a command
// waits for one thread to wake, not two; the lane's thread only asks after
// the one running.
struct CommandLane::State {
  std::mutex mutex;
  std::condition_variable queued;       // the runner waits here
  std::condition_variable watch;        // the lane's thread waits here
  std::condition_variable became_idle;
  std::deque<LaneJob> queue;
  bool closed = false;
  std::optional<Answer> ended;
  // The command the runner took, neither ended nor given up.
  std::shared_ptr<Running> running;
  // The runner taking commands now; one left with a command given up is
  // detached and no longer here. None where it could not be started.
  std::thread runner;
  std::thread lane;
};

namespace {

using State = CommandLane::State;

void run_commands(const std::shared_ptr<State>& lane) {
  for (;;) {
    LaneJob job;
    std::shared_ptr<Running> running;
    std::optional<Answer> ended;
    {
      std::unique_lock lock(lane->mutex);
      lane->queued.wait(lock, [&] { return !lane->queue.empty() || lane->closed; });
      if (lane->queue.empty()) return;
      job = std::move(lane->queue.front());
      lane->queue.pop_front();
      if (lane->closed) {
        ended = lane->ended;
      } else {
        running = std::make_shared<Running>();
        running->answer = std::move(job.answer);
        lane->running = running;
      }
    }
    if (ended) {
      job.answer(std::move(*ended));
      lane->watch.notify_all();
      lane->became_idle.notify_all();
      continue;
    }
    lane->watch.notify_all();
    Answer answer;
    {
      platform::CommandWorkScope work(running->work);
      detail::TaskStopScope stop(running->stop.get_token());
      answer = job.run();
    }
    std::function<void(Answer)> deliver;
    bool given_up = false;
    {
      std::lock_guard lock(running->mutex);
      running->ended = true;
      given_up = running->given_up;
      if (!given_up) deliver = std::move(running->answer);
    }
    running->ended_cv.notify_all();
    if (!given_up) {
      deliver(std::move(answer));
      {
        std::lock_guard lock(lane->mutex);
        if (lane->running == running) lane->running.reset();
      }
      job = LaneJob{};
      lane->watch.notify_all();
      lane->became_idle.notify_all();
      continue;
    }
    // The lane went on without this thread, which ends here. What the
    // command held goes with it while the app runs (the app holds it too);
    // once the lane is closed, the app may be going away, and the last
    // handle of it must not be let go of here: it is kept.
    {
      std::lock_guard lock(lane->mutex);
      if (lane->closed) {
        std::lock_guard held(kept().mutex);
        kept().commands.push_back(std::move(job.run));
      } else {
        job.run = nullptr;
      }
    }
    left_waiting().fetch_sub(1);
    return;
  }
}

// Under the lane's mutex.
bool start_runner(const std::shared_ptr<State>& lane) {
  try {
    lane->runner = std::thread([lane] { run_commands(lane); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Asks after the command running each bound; gives it up where one of its
// volumes does not answer, and has the next command taken by a new runner.
void watch_one(const std::shared_ptr<State>& lane, const std::shared_ptr<Running>& running) {
  const auto ended_by = [&](Clock::time_point until) {
    std::unique_lock lock(running->mutex);
    return running->ended_cv.wait_until(lock, until, [&] { return running->ended; });
  };
  constexpr auto kAskAfter = kLaneBound - platform::kLeastWaitPerLook;
  auto until = Clock::now() + kAskAfter;
  for (;;) {
    if (ended_by(until)) return;
    // A command that works in no folder (the window's, the app's memory, a
    // program launched) waits on no volume: it is waited for.
    const std::vector<std::filesystem::path> roots = running->work->roots();
    const bool answers = roots.empty() || platform::volumes_answer(roots, platform::kLeastWaitPerLook);
    std::function<void(Answer)> answer;
    {
      std::lock_guard lock(running->mutex);
      if (running->ended) return;
      if (answers) {
        until = Clock::now() + kAskAfter;
        continue;
      }
      running->given_up = true;
      answer = std::move(running->answer);
      left_waiting().fetch_add(1);
    }
    running->work->give_up();
    running->stop.request_stop();
    {
      std::lock_guard lock(lane->mutex);
      // The next command gets a thread of its own.
      if (lane->runner.joinable()) lane->runner.detach();
      if (lane->running == running) lane->running.reset();
      (void)start_runner(lane);
    }
    lane->queued.notify_all();
    lane->became_idle.notify_all();
    answer(not_answering(roots));
    return;
  }
}

void run_lane(const std::shared_ptr<State>& lane) {
  std::shared_ptr<Running> watched;
  for (;;) {
    std::shared_ptr<Running> running;
    std::optional<LaneJob> unrun;
    {
      std::unique_lock lock(lane->mutex);
      lane->watch.wait(lock, [&] {
        return (lane->running && lane->running != watched) || (!lane->runner.joinable() && !lane->queue.empty()) ||
               (lane->closed && lane->queue.empty() && !lane->running);
      });
      if (lane->running && lane->running != watched) {
        running = watched = lane->running;
      } else if (!lane->runner.joinable() && !lane->queue.empty()) {
        // No runner could be started: tried again for this command, which
        // is answered with the cause where it still cannot.
        if (start_runner(lane)) {
          lock.unlock();
          lane->queued.notify_all();
          continue;
        }
        unrun = std::move(lane->queue.front());
        lane->queue.pop_front();
      } else {
        break;
      }
    }
    if (unrun) {
      unrun->answer(Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, "명령을 실행할 스레드를 만들 수 없습니다"))});
      lane->became_idle.notify_all();
      continue;
    }
    watch_one(lane, running);
  }
  std::thread runner;
  {
    std::lock_guard lock(lane->mutex);
    runner = std::move(lane->runner);
  }
  lane->queued.notify_all();
  if (runner.joinable()) runner.join();
  lane->became_idle.notify_all();
}

}  // namespace

CommandLane::CommandLane() : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(state_->mutex);
    (void)start_runner(state_);
  }
  state_->lane = std::thread([state = state_] { run_lane(state); });
}

CommandLane::~CommandLane() {
  close(Answer{false, app_error_to_json(AppError::of(ErrorCode::Io))});
  finish();
}

bool CommandLane::push(LaneJob&& job) {
  bool no_runner = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(job));
    no_runner = !state_->runner.joinable();
  }
  state_->queued.notify_one();
  // Only without a runner has the lane's thread anything to do with it.
  if (no_runner) state_->watch.notify_all();
  return true;
}

void CommandLane::close(Answer ended) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->ended = std::move(ended);
  }
  state_->queued.notify_all();
  state_->watch.notify_all();
}

bool CommandLane::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.empty() && !state_->running;
}

void CommandLane::finish() {
  if (state_->lane.joinable()) state_->lane.join();
}

std::size_t commands_left_waiting() { return left_waiting().load(); }

}  // namespace vellox
