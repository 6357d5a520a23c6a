#pragma once
// The watch of the connected storage: the folder watch's thread feeds a
// channel, and a batching thread turns what arrives into batches that keep
// the index and the sticky notes current, tell the pages about the changes
// other programs made and bring back trash bundles returned from the system
// trash. StorageWatch is the shared state that holds the running watch.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <atomic>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "error.h"
#include "storage/connected.h"
#include "index/search_index.h"
#include "platform/watch.h"
#include "host/host.h"

namespace vellox::sticky {
class StickyStore;
}

namespace vellox::watcher {

using RawWatchEvent = platform::WatchEvent;

// The unbounded channel from the folder watch to the batching thread.
class RawEventChannel {
 public:
  enum class Received { Event, TimedOut, Closed };

  // False once the reader is gone.
  bool send(RawWatchEvent event);
  // The watch has ended: the reader gets what is queued, then Closed.
  void close_sending();
  // Nobody reads any more: send fails from now on.
  void close_receiving();
  // The next event, waiting at most until `until` (none: no limit).
  Received receive(RawWatchEvent& out, std::optional<std::chrono::steady_clock::time_point> until);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RawWatchEvent> queue_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// Brings back the trash bundles returned from the system trash; answers the
// payload of "vellox://trash-returned" when something came back.
using ReturnedBundlesRun =
    std::function<std::optional<Json>(const storage::ConnectedStorage& storage, index::SearchIndex& index)>;

// What the batching thread reaches. It holds these for its whole life, and
// never the shared-state registry that holds the watch itself. The host is
// held weakly: the host's hooks hold that registry, so a strong hold would
// keep the watch alive for ever and, once the last other holder let go, end
// it on its own batching thread.
struct WatchFollowUp {
  std::weak_ptr<Host> host;  // gone: the batch still updates the index, no one is told
  std::shared_ptr<index::SearchIndex> index;
  std::shared_ptr<sticky::StickyStore> stickies;  // none: no sticky follow-up
  ReturnedBundlesRun restore_returned;             // none: returned bundles are left for the page's call
};

// Batches close 300 ms after their last notification or 1.5 s after their
// first, whichever comes first.
inline constexpr std::chrono::milliseconds kBatchQuiet{300};
inline constexpr std::chrono::milliseconds kBatchLongest{1500};

// The storage a watch follows, as it was when the watch started. Nothing of
// it is held open while the watch waits: each batch opens its root folder
// again (RootPlace::open), and a batch that finds another folder at the
// path, or none, belongs to a storage that has gone.
struct WatchedStorage {
  std::filesystem::path root;
  std::string id;
  platform::RootPlace place;
  WatchedStorage(const storage::ConnectedStorage& storage)  // NOLINT(google-explicit-constructor)
      : root(storage.root), id(storage.id), place(storage.folder->place()) {}
};

// One running watch. Destroying it stops the folder watch, then waits for
// the batching thread to finish the batch it holds.
class ActiveWatch {
 public:
  ~ActiveWatch();
  ActiveWatch(const ActiveWatch&) = delete;
  ActiveWatch& operator=(const ActiveWatch&) = delete;

  const std::filesystem::path& root() const { return watched_.root; }
  // The storage watched, as its root folder was when the watch started.
  const WatchedStorage& watched() const { return watched_; }
  // False once the folder watch has ended by itself (its root gone, a
  // failure): such a watch sees nothing any more.
  bool alive() const { return directory_watch_ && directory_watch_->running(); }
  // Whether the watch is alive on the storage a lookup handed out: at its
  // path, and on that folder. Where the folder shows what it showed when
  // the watch started, that is all (no system call: every command asks);
  // else the rule of the watched place decides (RootPlace::holds: another
  // folder put at the path, or another drive's under the same made-up
  // numbers, is another storage).
  bool follows(const storage::ConnectedStorage& storage) const;
  platform::DirectoryWatch& directory_watch() { return *directory_watch_; }

  // Starts both threads on the storage.
  static IoResult<std::unique_ptr<ActiveWatch>> start(storage::ConnectedStorage storage, WatchFollowUp follow_up,
                                                      platform::WatchOptions options = {});

 private:
  explicit ActiveWatch(WatchedStorage watched) : watched_(std::move(watched)) {}
  WatchedStorage watched_;
  std::unique_ptr<platform::DirectoryWatch> directory_watch_;
  std::thread batch_thread_;
};

// Shared state: the watch of the connected storage, or none.
struct StorageWatch {
  std::mutex mutex;
  std::unique_ptr<ActiveWatch> active;  // guarded by mutex
  // The storage the pages asked to have watched (watch_storage), by id,
  // while its watch is to be kept on it: a watch of it that ended with its
  // drive, or stayed on the folder it was moved from, is armed again on the
  // storage the next command finds. None before the first ask, and once
  // the watch was taken away (a restore) or stopped for good. Guarded by
  // mutex.
  std::optional<std::string> asked;
  // The threads that stop watches in the background (stop_in_background),
  // each with the flag it sets as its last step; joined before the
  // application ends (stop_storage_watch).
  struct Stopper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Stopper> stoppers;  // guarded by mutex
  // The watch armed again on a thread of its own (start_rearm), beside the
  // command that found its storage back: the storage's id; the flag that
  // settles it, set once it has put its watch in place or when it is called
  // off (the watch taken away, the pages' ask pointed elsewhere, the end of
  // the application), after which its walk gives up at its next folder and
  // nothing it started is kept; and the flag its thread sets as its last
  // step. The thread is joined by the next re-arm, or before the
  // application ends (stop_storage_watch).
  struct Rearm {
    std::string id;
    std::shared_ptr<std::atomic<bool>> settled;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::optional<Rearm> rearm;  // guarded by mutex

  StorageWatch() = default;
  StorageWatch(const StorageWatch&) = delete;
  StorageWatch& operator=(const StorageWatch&) = delete;
  ~StorageWatch();
};

// Takes the running watch out (the restore of a backup does so before it
// changes the storage), and with it the pages' ask and a re-arm under way,
// so that no command arms it again until they ask anew; destroying the
// result stops it. Do that without holding the index lock, which the
// batching thread may be waiting for.
std::unique_ptr<ActiveWatch> take_active_watch(StorageWatch& watch);

// The watch armed again on a thread of its own, so that the command that
// found the storage back answers in its usual time while the walk of every
// folder runs beside it: runs arm there as the re-arm of the storage with
// that id, unless an earlier re-arm's thread is still running (answers
// false: a command after its end looks again). arm gets the flag that
// settles the re-arm; with watch.mutex held it keeps what it started only
// while the flag is not set, and sets it then. Call with watch.mutex held.
bool start_rearm(StorageWatch& watch, std::string id, std::function<void(std::atomic<bool>& settled)> arm);
// Whether the storage with that id is being armed again and that re-arm is
// neither settled nor called off. Call with watch.mutex held.
bool rearming(const StorageWatch& watch, const std::string& id);
// Calls off the re-arm under way, if any. Call with watch.mutex held.
void call_off_rearm(StorageWatch& watch);

// Brings back the bundles returned from the system trash, as a batch does
// that sees something change inside the trash, and tells the pages what
// came back ("vellox://trash-returned").
void take_back_returned(const storage::ConnectedStorage& storage, const WatchFollowUp& follow_up);

// Stops a watch that was taken out without waiting for it: on a thread of
// its own, so that the caller (the main thread) never waits for a batch.
// Call with owner.mutex held; the thread is owner's to join.
void stop_in_background(StorageWatch& owner, std::unique_ptr<ActiveWatch> watch);
// Stops the running watch and waits for every watch being stopped and for
// a re-arm under way, which is called off: for the end of the application,
// when no thread may be left reading.
void stop_storage_watch(StorageWatch& watch);

// Which folders of a storage are watched: every folder that is not hidden,
// and the hidden folders directly in the root (".trash", ".assets") without
// their sub-folders, whose changes nobody follows.
bool is_watched_folder(std::string_view relative);

// The body of the batching thread: runs until the channel closes.
void watch_loop(RawEventChannel& channel, const WatchedStorage& storage, const WatchFollowUp& follow_up);

}  // namespace vellox::watcher
