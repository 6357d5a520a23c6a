/*
 * Ties a shared CommandWork to the running thread, so that file functions can note folders and ask
 * for the give-up errno without being handed the work.
 */
#include "platform/command_work.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vellox::platform {

namespace {

thread_local std::shared_ptr<CommandWork> t_work;

}  // namespace

std::vector<std::filesystem::path> CommandWork::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

void CommandWork::note_root(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) roots_.push_back(path);
}

void CommandWork::give_up() {
  std::vector<std::function<void()>> let_go;
  {
    std::lock_guard lock(mutex_);
    given_up_.store(true);
    let_go.swap(let_go_);
  }
  // Run after the lock is released, since a callback that used this work's locking methods would
  // deadlock; a second give_up finds the list empty.
  for (auto& fn : let_go) fn();
}

void CommandWork::when_given_up(std::function<void()> let_go) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the mutex that give_up swaps under: a callback is either listed before the swap
    // or sees the flag, never lost between.
    if (!given_up_.load()) {
      let_go_.push_back(std::move(let_go));
      return;
    }
  }
  let_go();
}

CommandWorkScope::CommandWorkScope(std::shared_ptr<CommandWork> work) : outer_(std::exchange(t_work, std::move(work))) {}

CommandWorkScope::~CommandWorkScope() { t_work = std::move(outer_); }

const std::shared_ptr<CommandWork>& current_command_work() { return t_work; }

void note_work_root(const std::filesystem::path& path) {
  if (t_work) t_work->note_root(path);
}

int given_up_errno() { return t_work && t_work->given_up() ? EIO : 0; }

}  // namespace vellox::platform
