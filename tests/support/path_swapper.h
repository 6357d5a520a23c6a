#pragma once
// Another program that exchanges two entries over and over (renameat2 with
// RENAME_EXCHANGE): typically a folder and a link to a folder elsewhere, so
// that the folder's name leads now to the one, now to the other, and no
// moment ever finds the name missing. Each state holds for a random moment
// up to about a third of a millisecond, so that most work on the name sees
// a change under it. While paused, and once stopped, the two entries are as
// they were at the start.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vellox::testing {

class PathSwapper {
 public:
  // Whether the constructor waits for the first exchange. Names that some
  // work makes only later are swapped from the moment both exist.
  enum class Start { AfterFirstExchange, WhenBothExist };
  // Starts swapping and returns once the first exchange is done (or at once).
  PathSwapper(std::filesystem::path a, std::filesystem::path b, unsigned seed = 12345,
              Start start = Start::AfterFirstExchange);
  ~PathSwapper();
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

  // Puts the entries back as they were at the start and holds them so.
  void pause();
  void resume();
  // Ends the thread, the entries as they were at the start.
  void stop();
  // The exchanges done so far.
  long swaps() const { return swaps_.load(); }

 private:
  void exchange();

  std::filesystem::path a_, b_;
  std::mutex mutex_;
  bool paused_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace vellox::testing
