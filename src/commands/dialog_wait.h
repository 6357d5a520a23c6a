#pragma once
// Native dialogs for commands that run as tasks: the dialog is shown on the
// main thread and the task's own thread waits for the user's answer, while
// the main thread keeps serving the windows.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "dispatch/app_handle.h"
#include "dispatch/runtime.h"

namespace vellox {

// show(host, done) shows the dialog; done takes its answer once. When the
// task is asked to stop (the app is ending) the wait ends with if_stopped,
// and a dialog not shown yet is never shown.
template <class Answer, class Show>
Answer ask_on_main(const AppHandle& app, Show show, Answer if_stopped) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
    bool stopped = false;
  };
  const std::stop_token stop = task_stop_token();
  if (stop.stop_requested()) return if_stopped;
  auto slot = std::make_shared<Slot>();
  auto host = app.host_ptr();
  host->post_main([host, slot, stop, if_stopped, show = std::move(show)]() mutable {
    auto done = [slot](Answer answer) {
      std::lock_guard lock(slot->mutex);
      if (slot->answer) return;  // a second answer would be a shell fault; the first stands
      slot->answer.emplace(std::move(answer));
      slot->cv.notify_all();
    };
    // The end of the app serves the main thread while it waits for its
    // tasks: no dialog comes up then.
    if (stop.stop_requested()) {
      done(std::move(if_stopped));
      return;
    }
    show(*host, std::move(done));
  });
  std::stop_callback on_stop(stop, [slot] {
    std::lock_guard lock(slot->mutex);
    slot->stopped = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->answer.has_value() || slot->stopped; });
  if (slot->answer) return std::move(*slot->answer);
  return if_stopped;
}

}  // namespace vellox
