#pragma once
// One command's work as whoever waits for it sees it: the command lane, which
// runs the pages' synchronous commands off the window's thread
// (dispatch/command_lane.h) and answers for a command whose volume does not
// answer.
//
// The work notes the folders it works in, before it first reaches them:
// each root folder it opens (RootFolder::open, open_own), the storage's
// among them, the app's records it changes (their folder's lock), a folder
// the user picked (an opening). Those are the volumes it may be waiting on.
// Whoever waits asks them whether they answer (volumes_answer,
// platform/bounded_look.h): a command on a volume that is only slow is
// waited for, one on a volume that does not answer is given up. From then on every mutating file call of the
// platform layer the work makes fails as on a drive taken away (EIO), so
// that nothing it does lands once its caller was told it did not: the page
// saves its waiting text again later, and must never meet a late write of
// its own. A call already under way when it was given up is the kernel's
// and goes as the volume decides.
//
// A thread outside every command's work notes nothing and is never given up.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vellox::platform {

class CommandWork {
 public:
  // The folders the work noted, each once, in the order it noted them.
  std::vector<std::filesystem::path> roots() const;
  void note_root(const std::filesystem::path& path);

  // Nothing the work does from now on may land; what it holds that others
  // wait for is let go of (when_given_up).
  void give_up();
  bool given_up() const { return given_up_.load(); }
  // Runs let_go once the work is given up, on the thread that gives it up
  // (at once where it was already): a hold of the app's that other work
  // waits for (the storage write gate's pass) is let go of then, as nothing
  // the work does lands any more. let_go must do nothing once the hold has
  // ended by itself.
  void when_given_up(std::function<void()> let_go);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
  std::vector<std::function<void()>> let_go_;
  std::atomic<bool> given_up_{false};
};

// Makes work the work of this thread while alive (none: no work).
class CommandWorkScope {
 public:
  explicit CommandWorkScope(std::shared_ptr<CommandWork> work);
  ~CommandWorkScope();
  CommandWorkScope(const CommandWorkScope&) = delete;
  CommandWorkScope& operator=(const CommandWorkScope&) = delete;

 private:
  std::shared_ptr<CommandWork> outer_;
};

// The work of this thread, or null.
const std::shared_ptr<CommandWork>& current_command_work();

// Notes path as a folder this thread's work works in; nothing outside
// one.
void note_work_root(const std::filesystem::path& path);

// The errno that a mutating call of this thread fails with because its work
// was given up (EIO), or 0.
int given_up_errno();

}  // namespace vellox::platform
