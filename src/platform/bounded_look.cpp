#include "platform/bounded_look.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/volumes.h"

namespace vellox::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The wait left to the command on this thread; none while no
// OtherVolumesWait lives here.
thread_local int t_waits = 0;
thread_local Clock::duration t_left{};

// The looks of one call: which have answered. Shared by the caller and each
// volume's thread, so that a thread that returns after the caller stopped
// waiting finds it still there.
struct Round {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<bool> done;
  std::size_t waiting = 0;
};

// A volume's thread: whether it has returned (set by it) and whether its
// caller stopped waiting for it before then (set by the caller). Until
// then a look at a volume under way is only slow, not a volume that does
// not answer.
struct Looking {
  std::atomic<bool> returned{false};
  std::atomic<bool> left{false};
};

// The volumes whose thread has not returned. Only callers use it (a
// thread sets its flag alone); never destroyed, as a caller may still look
// while the process ends.
struct Busy {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<Looking>> volumes;
};

Busy& busy() {
  static Busy* const instance = new Busy();
  return *instance;
}

fs::path volume_key(const fs::path& path) {
  if (auto volume = volume_of(path)) return *volume;
  return path.lexically_normal();
}

}  // namespace

OtherVolumesWait::OtherVolumesWait() {
  if (t_waits++ == 0) t_left = kOtherVolumesWait;
}

OtherVolumesWait::~OtherVolumesWait() { --t_waits; }

namespace detail {

std::vector<bool> run_looks(std::vector<Look> looks, std::optional<Clock::duration> given_wait,
                            std::vector<bool>* under_way) {
  if (under_way) under_way->assign(looks.size(), false);
  auto round = std::make_shared<Round>();
  round->done.assign(looks.size(), false);

  // The looks by volume, in the order each volume first comes.
  std::vector<std::pair<fs::path, std::vector<std::pair<std::size_t, std::function<void()>>>>> volumes;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    fs::path key = volume_key(looks[i].path);
    auto at = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.first == key; });
    if (at == volumes.end()) at = volumes.insert(volumes.end(), {std::move(key), {}});
    at->second.emplace_back(i, std::move(looks[i].run));
  }

  // The thread of each volume looked at, with the looks it runs.
  std::vector<std::pair<std::thread, std::vector<std::size_t>>> threads;
  std::vector<std::shared_ptr<Looking>> started;
  {
    Busy& b = busy();
    std::lock_guard lock(b.mutex);
    std::erase_if(b.volumes, [](const auto& v) { return v.second->returned.load(); });
    for (auto& [key, runs] : volumes) {
      // Still waiting there: nothing is heard from it until that look
      // returns, and no second thread waits beside it.
      if (auto there = b.volumes.find(key); there != b.volumes.end()) {
        if (under_way && !there->second->left.load())
          for (const auto& run : runs) (*under_way)[run.first] = true;
        continue;
      }
      auto looking = std::make_shared<Looking>();
      const std::size_t count = runs.size();
      {
        std::lock_guard held(round->mutex);
        round->waiting += count;
      }
      std::vector<std::size_t> indices;
      for (const auto& run : runs) indices.push_back(run.first);
      try {
        std::thread thread([round, looking, runs = std::move(runs)]() mutable {
          for (std::size_t i = 0; i < runs.size(); ++i) {
            try {
              runs[i].second();
            } catch (...) {
              // Nothing heard: the answer stays none.
            }
            runs[i].second = nullptr;  // what the look holds (an open folder) goes now
            // Returned before its last answer is seen: a caller that goes
            // on to look there again finds the volume free.
            if (i + 1 == runs.size()) looking->returned.store(true);
            {
              std::lock_guard held(round->mutex);
              round->done[runs[i].first] = true;
              --round->waiting;
            }
            round->answered.notify_all();
          }
        });
        threads.emplace_back(std::move(thread), std::move(indices));
      } catch (const std::system_error&) {
        // No thread to be had: those looks hear nothing.
        std::lock_guard held(round->mutex);
        round->waiting -= count;
        continue;
      }
      started.push_back(looking);
      b.volumes.emplace(key, std::move(looking));
    }
  }

  // What the command may still wait, and at least what a volume that
  // answers needs.
  const bool own_wait = !given_wait && t_waits > 0;
  const Clock::duration wait = given_wait                 ? *given_wait
                               : own_wait ? std::max<Clock::duration>(t_left, kLeastWaitPerLook)
                                          : Clock::duration(kOtherVolumesWait);
  const auto start = Clock::now();
  std::vector<bool> done;
  {
    std::unique_lock held(round->mutex);
    round->answered.wait_until(held, start + wait, [&] { return round->waiting == 0; });
    done = round->done;
  }
  if (own_wait) t_left = std::max<Clock::duration>(t_left - (Clock::now() - start), Clock::duration::zero());
  // A thread whose looks all answered is joined: it only has what it held
  // to let go of, and nothing of it runs on once the call returns (a
  // process forked meanwhile would find its locks taken). Only one still
  // waiting on its volume is left to return whenever that answers.
  for (std::size_t t = 0; t < threads.size(); ++t) {
    auto& [thread, indices] = threads[t];
    if (std::all_of(indices.begin(), indices.end(), [&](std::size_t i) { return done[i]; })) {
      thread.join();
    } else {
      started[t]->left.store(true);
      thread.detach();
    }
  }
  return done;
}

}  // namespace detail

bool volumes_answer(const std::vector<fs::path>& paths, std::chrono::milliseconds wait) {
  std::vector<detail::Look> looks;
  for (const auto& path : paths) {
    looks.push_back({path, [path] {
                       // AT_STATX_FORCE_SYNC: a network or FUSE file system
                       // asks its server or daemon, however recently it
                       // answered for the path.
                       struct statx st {};
                       (void)::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE, &st);
                     }});
  }
  // A volume where another caller's look is under way, within that
  // caller's wait, cannot be told yet: it is taken as answering (the
  // command is asked after again a bound later, by when that look has
  // returned or been left waiting).
  std::vector<bool> under_way;
  const std::vector<bool> answered = detail::run_looks(std::move(looks), Clock::duration(wait), &under_way);
  for (std::size_t i = 0; i < answered.size(); ++i)
    if (!answered[i] && !under_way[i]) return false;
  return true;
}

bool left_waiting_at(const fs::path& path) {
  Busy& b = busy();
  std::lock_guard lock(b.mutex);
  std::erase_if(b.volumes, [](const auto& v) { return v.second->returned.load(); });
  if (b.volumes.empty()) return false;
  const auto there = b.volumes.find(volume_key(path));
  return there != b.volumes.end() && there->second->left.load();
}

}  // namespace vellox::platform
