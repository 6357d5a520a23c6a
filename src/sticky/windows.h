#pragma once
// The sticky-note windows: one frameless window per note, labelled "sticky-"
// + id and showing the page "sticky.html", placed at the note's saved place
// (moved back onto a monitor when that place is off screen) or, for a new
// note, in a cascade from the top-right corner of the main window's monitor.
// Everything here waits for the main thread, so it runs on a worker or a
// blocking thread, never on the main thread itself.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/app_handle.h"
#include "sticky/store.h"

namespace vellox::sticky {

inline constexpr const char* kStickyPage = "sticky.html";
inline constexpr const char* kStickyTitle = "Vellox 스티커";
// How long the opening of a list waits for one note's page before it goes on.
inline constexpr std::chrono::milliseconds kStickyPageWait{3000};

// A one-shot notice that a window's page has loaded; also given when the
// window goes before its page ever loaded, so a waiter never waits in vain.
class PageLoadSignal {
 public:
  void release();
  // True once released; false when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A length times a scale factor, rounded to whole pixels (halves away from
// zero) and kept within the signed 32-bit range; not a number gives 0.
std::int32_t scaled_length(double value);

// Where a note saved at `saved` with a window of W x H physical pixels opens:
// where it was when at least 40 scaled pixels of its width and a 28 scaled
// pixel band at its top lie on one monitor (or when no monitor is known),
// else moved into the monitor nearest to its centre.
WindowPosition saved_sticky_position(WindowPosition saved, std::int32_t width, std::int32_t height,
                                     const std::vector<Monitor>& monitors);
// Where a new note opens on this monitor: 24 scaled pixels from its top and
// right edges, or one step of 32 down and to the left for each place taken by
// another note's window exactly; back at the first place when the steps leave
// the monitor.
WindowPosition cascade_sticky_position(const Monitor& monitor, const std::vector<WindowPosition>& occupied);

// The outer positions (physical pixels) of the open sticky windows; windows
// whose position cannot be read are left out.
std::vector<WindowPosition> scan_open_sticky_windows(Host& host);

// Shows, un-minimises and focuses the note's window when it is open;
// otherwise creates it from the note's record (or as a new note: 280 x 280,
// yellow, not on top, placed by the cascade), places it and shows it. A
// given signal is released when the page has loaded (at once for an open
// window). The error is the shell's text.
Result<void, std::string> open_sticky_window(const AppHandle& app, const std::string& id,
                                             const std::optional<Sticky>& record,
                                             std::shared_ptr<PageLoadSignal> loaded = nullptr);

// Opens the windows of a list one after the other, each once the previous
// page has loaded or 3 seconds have passed; a window that is open already is
// only asked to reload. Failures are printed and the next note opened.
void open_sticky_windows(const AppHandle& app, const std::vector<Sticky>& stickies);

}  // namespace vellox::sticky
