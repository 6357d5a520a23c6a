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

// One command handed to a runner: shared by the lane's thread, which waits
// for it, and the runner, which runs it.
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

// A thread that runs the commands handed to it one after another, until the
// lane ends or a command of its is given up.
struct Runner {
  std::mutex mutex;
  std::condition_variable handed;
  std::function<Answer()> run;
  std::shared_ptr<Running> running;
  bool quit = false;
  std::thread thread;
};

Answer not_answering(const std::vector<std::filesystem::path>& roots) {
  std::optional<std::string> detail;
  if (!roots.empty()) detail = sanitize_utf8(roots.front().native());
  return Answer{false, app_error_to_json(storage_not_answering(std::move(detail)))};
}

}  // namespace

struct CommandLane::State {
  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable became_idle;
  std::deque<LaneJob> queue;
  bool closed = false;
  std::optional<Answer> ended;
  // A job handed to a runner, neither ended nor given up.
  bool running = false;
  std::thread lane;
  // The lane's thread's own: the runner it hands commands to.
  std::shared_ptr<Runner> runner;
};

namespace {

using State = CommandLane::State;

void run_commands(const std::shared_ptr<State>& lane, const std::shared_ptr<Runner>& runner) {
  for (;;) {
    std::function<Answer()> run;
    std::shared_ptr<Running> running;
    {
      std::unique_lock lock(runner->mutex);
      runner->handed.wait(lock, [&] { return runner->running || runner->quit; });
      if (!runner->running) return;
      run = std::move(runner->run);
      running = std::move(runner->running);
    }
    Answer answer;
    {
      platform::CommandWorkScope work(running->work);
      detail::TaskStopScope stop(running->stop.get_token());
      answer = run();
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
        kept().commands.push_back(std::move(run));
      } else {
        run = nullptr;
      }
    }
    left_waiting().fetch_sub(1);
    return;
  }
}

std::shared_ptr<Runner> start_runner(const std::shared_ptr<State>& lane) {
  auto runner = std::make_shared<Runner>();
  runner->thread = std::thread([lane, runner] { run_commands(lane, runner); });
  return runner;
}

void end_runner(const std::shared_ptr<Runner>& runner) {
  {
    std::lock_guard lock(runner->mutex);
    runner->quit = true;
  }
  runner->handed.notify_all();
  if (runner->thread.joinable()) runner->thread.join();
}

// Runs one job on the lane's runner and waits for it, asking after its
// volumes each bound; gives it up where one does not answer.
void run_one(const std::shared_ptr<State>& lane, LaneJob job) {
  auto running = std::make_shared<Running>();
  running->answer = std::move(job.answer);
  try {
    if (!lane->runner) lane->runner = start_runner(lane);
  } catch (const std::system_error& e) {
    running->answer(Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, std::string(e.what())))});
    return;
  }
  const std::shared_ptr<Runner> runner = lane->runner;
  {
    std::lock_guard lock(runner->mutex);
    runner->run = std::move(job.run);
    runner->running = running;
  }
  runner->handed.notify_all();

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
    // The next command gets a thread of its own.
    runner->thread.detach();
    lane->runner.reset();
    answer(not_answering(roots));
    return;
  }
}

void run_lane(const std::shared_ptr<State>& lane) {
  for (;;) {
    LaneJob job;
    std::optional<Answer> ended;
    {
      std::unique_lock lock(lane->mutex);
      lane->queued.wait(lock, [&] { return !lane->queue.empty() || lane->closed; });
      if (lane->queue.empty()) break;
      job = std::move(lane->queue.front());
      lane->queue.pop_front();
      if (lane->closed)
        ended = lane->ended;
      else
        lane->running = true;
    }
    if (ended) {
      job.answer(std::move(*ended));
    } else {
      run_one(lane, std::move(job));
      std::lock_guard lock(lane->mutex);
      lane->running = false;
    }
    job = LaneJob{};
    lane->became_idle.notify_all();
  }
  if (lane->runner) end_runner(lane->runner);
  lane->runner.reset();
  lane->became_idle.notify_all();
}

}  // namespace

CommandLane::CommandLane() : state_(std::make_shared<State>()) {
  state_->lane = std::thread([state = state_] { run_lane(state); });
}

CommandLane::~CommandLane() {
  close(Answer{false, app_error_to_json(AppError::of(ErrorCode::Io))});
  finish();
}

bool CommandLane::push(LaneJob&& job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->queued.notify_all();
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
