#include "watcher/storage_watch.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace vellox::watcher {

namespace fs = std::filesystem;

// --- the channel

bool RawEventChannel::send(RawWatchEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) return false;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

void RawEventChannel::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  cv_.notify_all();
}

void RawEventChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  queue_.clear();
}

RawEventChannel::Received RawEventChannel::receive(RawWatchEvent& out,
                                                   std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !queue_.empty() || sending_closed_; };
  if (until) {
    if (!cv_.wait_until(lock, *until, ready)) return Received::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  if (queue_.empty()) return Received::Closed;
  out = std::move(queue_.front());
  queue_.pop_front();
  return Received::Event;
}

// --- the watch

namespace {

// Closes the sending side when the folder watch lets go of its sink.
class SenderEnd {
 public:
  explicit SenderEnd(std::shared_ptr<RawEventChannel> channel) : channel_(std::move(channel)) {}
  ~SenderEnd() { channel_->close_sending(); }
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  bool send(RawWatchEvent event) { return channel_->send(std::move(event)); }

 private:
  std::shared_ptr<RawEventChannel> channel_;
};

}  // namespace

bool is_watched_folder(std::string_view relative) {
  const auto slash = relative.find('/');
  if (slash == std::string_view::npos) return true;  // a top-level folder, hidden or not
  if (relative.front() == '.') return false;          // inside a hidden top-level folder
  return relative.find("/.") == std::string_view::npos;
}

IoResult<std::unique_ptr<ActiveWatch>> ActiveWatch::start(storage::ConnectedStorage storage, WatchFollowUp follow_up,
                                                          platform::WatchOptions options) {
  auto channel = std::make_shared<RawEventChannel>();
  auto sender = std::make_shared<SenderEnd>(channel);
  if (!options.watch_folder) options.watch_folder = &is_watched_folder;
  auto directory = platform::watch_root_folder(
      storage.folder, [sender](RawWatchEvent event) { return sender->send(std::move(event)); }, std::move(options));
  sender.reset();
  if (!directory) return err(directory.error());

  WatchedStorage watched(storage);
  std::unique_ptr<ActiveWatch> watch(new ActiveWatch(watched));
  watch->directory_watch_ = std::move(directory).value();
  try {
    watch->batch_thread_ = std::thread([channel, watched = std::move(watched), follow_up = std::move(follow_up)] {
      pthread_setname_np(pthread_self(), "vellox-batch");
      watch_loop(*channel, watched, follow_up);
      channel->close_receiving();
    });
  } catch (const std::system_error& e) {
    channel->close_receiving();
    watch->directory_watch_->stop();
    return err(IoError::from_errno(e.code().value() ? e.code().value() : EAGAIN));
  }
  return watch;
}

bool ActiveWatch::follows(const storage::ConnectedStorage& storage) const {
  if (!alive() || !storage.folder || !index::same_root(watched_.root, storage.root)) return false;
  return watched_.place.identity == storage.folder->identity() || watched_.place.holds(*storage.folder);
}

ActiveWatch::~ActiveWatch() {
  if (directory_watch_) directory_watch_->stop();  // closes the channel once its thread has ended
  if (!batch_thread_.joinable()) return;
  // The batching thread may let go of the last holder of this watch itself;
  // it is on its way out then and cannot wait for itself.
  if (batch_thread_.get_id() == std::this_thread::get_id())
    batch_thread_.detach();
  else
    batch_thread_.join();
}

std::unique_ptr<ActiveWatch> take_active_watch(StorageWatch& watch) {
  std::lock_guard lock(watch.mutex);
  watch.asked.reset();
  call_off_rearm(watch);
  return std::move(watch.active);
}

bool start_rearm(StorageWatch& watch, std::string id, std::function<void(std::atomic<bool>& settled)> arm) {
  if (watch.rearm) {
    if (!watch.rearm->done->load()) return false;
    watch.rearm->thread.join();
    watch.rearm.reset();
  }
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([arm = std::move(arm), settled, done] {
      pthread_setname_np(pthread_self(), "vellox-rearm");
      arm(*settled);
      *done = true;
    });
    watch.rearm = StorageWatch::Rearm{std::move(id), std::move(settled), std::move(done), std::move(thread)};
  } catch (const std::system_error&) {
    // No thread to run it on: the next command tries again.
    return false;
  }
  return true;
}

bool rearming(const StorageWatch& watch, const std::string& id) {
  return watch.rearm && watch.rearm->id == id && !watch.rearm->settled->load() && !watch.rearm->done->load();
}

void call_off_rearm(StorageWatch& watch) {
  if (watch.rearm) *watch.rearm->settled = true;
}

void stop_in_background(StorageWatch& owner, std::unique_ptr<ActiveWatch> watch) {
  if (!watch) return;
  // Stoppers that have ended are joined here, so that the list stays short.
  std::erase_if(owner.stoppers, [](StorageWatch::Stopper& stopper) {
    if (!stopper.done->load()) return false;
    stopper.thread.join();
    return true;
  });
  auto owned = std::make_shared<std::unique_ptr<ActiveWatch>>(std::move(watch));
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([owned, done] {
      pthread_setname_np(pthread_self(), "vellox-unwatch");
      owned->reset();
      *done = true;
    });
    owner.stoppers.push_back(StorageWatch::Stopper{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to hand it to: stopped here. The batching thread never
    // waits for the caller, so this only takes as long as its last batch.
    owned->reset();
  }
}

void stop_storage_watch(StorageWatch& watch) {
  std::unique_ptr<ActiveWatch> active;
  std::vector<StorageWatch::Stopper> stoppers;
  std::optional<StorageWatch::Rearm> rearm;
  {
    std::lock_guard lock(watch.mutex);
    watch.asked.reset();
    call_off_rearm(watch);
    active = std::move(watch.active);
    stoppers.swap(watch.stoppers);
    rearm.swap(watch.rearm);
  }
  // Called off, the re-arm keeps nothing: its walk gives up at its next
  // folder, and it takes the lock only to see that.
  if (rearm && rearm->thread.joinable()) rearm->thread.join();
  active.reset();
  for (auto& stopper : stoppers)
    if (stopper.thread.joinable()) stopper.thread.join();
}

StorageWatch::~StorageWatch() {
  if (rearm) {
    *rearm->settled = true;
    if (rearm->thread.get_id() == std::this_thread::get_id()) rearm->thread.detach();
    else if (rearm->thread.joinable()) rearm->thread.join();
  }
  active.reset();
  for (auto& stopper : stoppers) {
    if (stopper.thread.get_id() == std::this_thread::get_id()) stopper.thread.detach();
    else if (stopper.thread.joinable()) stopper.thread.join();
  }
}

}  // namespace vellox::watcher
