#pragma once
// Native dialogs for commands that run as tasks: the dialog is shown on the
// main thread and the task's own thread waits for the user's answer, while
// the main thread keeps serving the windows.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dispatch/app_handle.h"

namespace vellox {

// show(host, done) shows the dialog; done takes its answer once.
template <class Answer, class Show>
Answer ask_on_main(const AppHandle& app, Show show) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto host = app.host_ptr();
  host->post_main([host, slot, show = std::move(show)]() mutable {
    show(*host, [slot](Answer answer) {
      std::lock_guard lock(slot->mutex);
      if (slot->answer) return;  // a second answer would be a shell fault; the first stands
      slot->answer.emplace(std::move(answer));
      slot->cv.notify_all();
    });
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  return std::move(*slot->answer);
}

}  // namespace vellox
