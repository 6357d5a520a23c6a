#pragma once
// Work that walks a storage's folders held back at one of them: while a
// ListingHold lives, the file layer's fault plan holds every listing of that
// folder made on another thread than the one that made the hold, until the
// test lets go (a minute at most). A listing of it on the hold's own thread
// (the test's, on which the synchronous commands run) is not held but
// counted: a command that walks the folders itself then shows as such,
// instead of waiting for a release that only it could give.
#include <filesystem>
#include <memory>

namespace vellox::testing {

class ListingHold {
 public:
  explicit ListingHold(std::filesystem::path folder);
  // Lets go, and clears the fault plan.
  ~ListingHold();
  ListingHold(const ListingHold&) = delete;
  ListingHold& operator=(const ListingHold&) = delete;

  // Waits until a listing of the folder is held (false when none came
  // within kNoAnswerAfter).
  bool wait_until_held() const;
  // The listings of the folder held so far (on other threads).
  int held() const;
  // The listings of the folder on the hold's own thread.
  int on_own_thread() const;
  // The listings of any folder that the threads held made after they were
  // let go of.
  int listed_after_let_go() const;
  // The held listings go on; those that come later are not held.
  void let_go();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellox::testing
