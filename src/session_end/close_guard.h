#pragma once
// Whether the main window may close without asking the page first.
#include <atomic>

namespace vellox {

// Shared state. Both flags start false and are read anew at every decision:
// commands change them on the main thread or elsewhere, and the close, quit
// and session-end paths only read them.
struct CloseGuard {
  // The editor holds unsaved work.
  std::atomic<bool> active{false};
  // Closing the main window is allowed without asking the page. Once set it
  // stays set, so a second close after a quit request always goes through.
  std::atomic<bool> closing{false};
};

}  // namespace vellox
