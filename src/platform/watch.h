#pragma once
// Watching a folder tree for changes (Linux inotify). One thread per watch
// turns the kernel's notifications into WatchEvents for a sink, in the order
// they happened, with rename halves paired; it keeps one inotify watch per
// folder, follows folders as they appear, move and vanish, and re-reads the
// tree when the kernel lost notifications. It knows nothing of memos: every
// change of every watched folder is passed on.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::platform {

enum class WatchAction : std::uint8_t { Added, Removed, Modified, RenamedOld, RenamedNew };

struct WatchEvent {
  enum class Kind : std::uint8_t {
    Change,    // one change of an entry
    Overflow,  // notifications were lost: everything may have changed
    Error,     // the watch failed; no event follows
  };
  Kind kind = Kind::Change;
  // Change: the entry relative to the watched folder, '/' separators, the
  // name's bytes as the file system holds them.
  std::string path;
  WatchAction action = WatchAction::Modified;
  // Change: when the notification was read (the same instant for every
  // event of one read). Steady clock, as the own-write registry uses.
  std::chrono::steady_clock::time_point time;
  std::string message;  // Error: what failed

  static WatchEvent overflow() { return WatchEvent{Kind::Overflow, {}, WatchAction::Modified, {}, {}}; }
  static WatchEvent error(std::string text) { return WatchEvent{Kind::Error, {}, WatchAction::Modified, {}, std::move(text)}; }
};

// Called on the watch thread for each event in order; answers false when
// nobody reads any more, which ends the watch. Released when the thread ends,
// so whatever it owns learns of the end by its destruction.
using WatchSink = std::function<bool(WatchEvent)>;

struct WatchOptions {
  // Whether the folder at this relative path is watched (its changes
  // reported, its sub-folders considered). The root always is. None: every
  // folder.
  std::function<bool(std::string_view relative)> watch_folder;
  // At most 15 bytes show.
  std::string thread_name = "vellox-watch";
  // How long the first half of a rename waits for its second half before it
  // counts as a removal (the other half lies outside the watched tree).
  std::chrono::milliseconds rename_pairing{50};
  // Tests: after this many folder watches, adding one fails as it does when
  // the system's per-user limit is reached. 0: no limit of our own.
  std::size_t watch_limit_for_tests = 0;
  // Set by another thread while the start walks the tree: the walk gives up
  // at its next folder and the start fails (ECANCELED). Read only during
  // the start; the caller keeps it alive that long. None: the walk always
  // runs to its end.
  const std::atomic<bool>* give_up = nullptr;
};

class DirectoryWatch {
 public:
  ~DirectoryWatch();  // stop()
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Ends the thread (at once; it does not finish a pending read) and waits
  // for it. Later calls do nothing. Never call it from the sink.
  void stop();
  // Whether the thread still runs; false after an Error, after the sink
  // refused an event and after stop().
  bool running() const { return running_->load(); }
  // How many folders are watched now (diagnostics and tests).
  std::size_t watched_folders() const;

  // Tests: stops reading notifications until simulate_overflow(), which then
  // drops every notification queued meanwhile and carries on as the kernel's
  // queue overflow makes it: an Overflow event and a fresh look at the tree.
  void pause_for_tests();
  void simulate_overflow();
  // Tests: after pause_for_tests(), reads on where it paused, every
  // notification queued meanwhile included (they come in one read).
  void resume_for_tests();

  struct Shared;

 private:
  friend IoResult<std::unique_ptr<DirectoryWatch>> start_watch(std::shared_ptr<const RootFolder>,
                                                               const std::filesystem::path&, WatchSink, WatchOptions);
  DirectoryWatch() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Starts watching root (an existing folder) and returns once every folder of
// the tree is watched, so that nothing done after the return goes unseen.
// Fails when root cannot be watched (missing, not a folder, no access), when
// the system has no inotify instance left, or when the thread cannot start.
IoResult<std::unique_ptr<DirectoryWatch>> watch_directory(const std::filesystem::path& root, WatchSink sink,
                                                          WatchOptions options = {});
// The same for a storage's open root folder, which the watch keeps: every
// folder of it is listed and watched as reached from the root's descriptor,
// wherever its path leads meanwhile.
IoResult<std::unique_ptr<DirectoryWatch>> watch_root_folder(std::shared_ptr<const RootFolder> folder, WatchSink sink,
                                                            WatchOptions options = {});
// For the two above.
IoResult<std::unique_ptr<DirectoryWatch>> start_watch(std::shared_ptr<const RootFolder> folder,
                                                      const std::filesystem::path& root, WatchSink sink,
                                                      WatchOptions options);

}  // namespace vellox::platform
