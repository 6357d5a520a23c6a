// The sticky-note windows: where a note opens (its saved place kept on a
// monitor, the cascade of new notes), what its window is made with, and the
// opening of a whole list one window at a time, on a headless host.
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/state.h"
#include "host/headless_host.h"
#include "sticky/windows.h"

namespace vellox {

// googletest finds this by argument-dependent lookup when an EXPECT_EQ on positions fails, so it
// has to stand in the namespace of WindowPosition, not in the unnamed one below.
void PrintTo(const WindowPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace sticky {
namespace {

using namespace std::chrono_literals;

// Two to the 40th does not fit in 32 bits, so a monitor of this size makes the placement
// arithmetic clamp instead of wrapping.
constexpr std::int64_t kHuge = std::int64_t{1} << 40;

// Width and height are 64-bit so that kHuge passes through unnarrowed. The scale defaults to 1.0,
// where the pixel numbers in the cases can be read as they stand.
Monitor monitor(int x, int y, std::int64_t width, std::int64_t height, double scale = 1.0) {
  return Monitor{x, y, width, height, scale};
}

TEST(StickyPlacementTest, ScaledLengthsAreRoundedAndClamped) {
  EXPECT_EQ(scaled_length(280 * 1.25), 350);
  // A half is rounded away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(scaled_length(2.5), 3);
  EXPECT_EQ(scaled_length(-2.5), -3);
  // A product outside the 32-bit range stops at the nearest limit, and NaN becomes 0. A plain cast
  // from double would be undefined for both.
  EXPECT_EQ(scaled_length(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scaled_length(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(scaled_length(std::numeric_limits<double>::quiet_NaN()), 0);
}

// A place is kept when the window's top band, 28 pixels high, lies wholly within a monitor's
// height and at least 40 pixels of its width are on it, both times the scale. Otherwise the window
// is pushed fully into the nearest monitor. At x 1880, 1920 - 1880 = 40 pixels show and it stays;
// at 1881 only 39 do, so x becomes 1920 - 280 = 1640.
TEST(StickyPlacementTest, ASavedPlaceStaysWhileEnoughOfTheWindowIsOnAMonitor) {
  const std::vector<Monitor> one = {monitor(0, 0, 1920, 1080)};
  // The second monitor starts at y -200, so a negative y can be a good place there although it is
  // off the first one.
  const std::vector<Monitor> two = {monitor(0, 0, 1920, 1080), monitor(1920, -200, 1280, 1024)};
  const std::vector<Monitor> hidpi = {monitor(0, 0, 3840, 2160, 2.0)};
  struct Case {
    const char* what;
    WindowPosition saved;
    // The window's size in pixels with the scale already applied: the hidpi cases pass 560 for a
    // 280 note at scale 2.
    int width, height;
    std::vector<Monitor> monitors;
    WindowPosition expected;
  };
  const std::vector<Case> cases = {
      {"well inside", {100, 100}, 280, 280, one, {100, 100}},
      {"no monitor known", {-5000, 100}, 280, 280, {}, {-5000, 100}},
      {"far to the left", {-5000, 100}, 280, 280, one, {0, 100}},
      {"50 pixels of width on screen", {1870, 100}, 280, 280, one, {1870, 100}},
      {"40 pixels of width on screen", {1880, 100}, 280, 280, one, {1880, 100}},
      {"39 pixels of width on screen", {1881, 100}, 280, 280, one, {1640, 100}},
      {"left edge, 40 pixels on screen", {-240, 100}, 280, 280, one, {-240, 100}},
      {"top edge 10 pixels above the monitor", {100, -10}, 280, 280, one, {100, 0}},
      {"top band of 28 pixels at the bottom", {100, 1052}, 280, 280, one, {100, 1052}},
      {"top band cut by the bottom", {100, 1053}, 280, 280, one, {100, 800}},
      {"larger than the monitor", {-100, -100}, 3000, 2000, one, {0, 0}},
      {"on the second monitor", {2000, -150}, 280, 280, two, {2000, -150}},
      {"above the second monitor: nearest is it", {2500, -600}, 280, 280, two, {2500, -200}},
      {"below both: nearest is the first", {500, 5000}, 280, 280, two, {500, 800}},
      {"scaled bands: 79 pixels are not 80", {3761, 100}, 560, 560, hidpi, {3280, 100}},
      {"scaled bands: 80 pixels are", {3760, 100}, 560, 560, hidpi, {3760, 100}},
      {"a huge monitor counts as the largest size", {5, 5}, 280, 280, {monitor(0, 0, kHuge, kHuge)}, {5, 5}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(saved_sticky_position(c.saved, c.width, c.height, c.monitors), c.expected) << c.what;

  // Equally near two monitors: the first in the desktop's order.
  const std::vector<Monitor> apart = {monitor(0, 0, 1000, 1000), monitor(2000, 0, 1000, 1000)};
  // The window spans x 1360 to 1640, which leaves 360 pixels to the first monitor's right edge at
  // 1000 and 360 to the second's left edge at 2000. The first wins and the window is pushed into
  // its corner, 1000 - 280 = 720 both ways.
  EXPECT_EQ(saved_sticky_position({1360, 5000}, 280, 280, apart), (WindowPosition{720, 720}));
}

TEST(StickyPlacementTest, NewNotesCascadeFromTheTopRightCorner) {
  const Monitor m = monitor(0, 0, 1920, 1080);
  // The corner place is 24 pixels in from the right and top edges: 1920 - 24 - 280 = 1616 for x,
  // and 24 for y.
  const WindowPosition c0{1920 - 24 - 280, 24};
  EXPECT_EQ(cascade_sticky_position(m, {}), c0);
  // A taken place moves the next note 32 pixels left and 32 down, here to (1584, 56).
  EXPECT_EQ(cascade_sticky_position(m, {c0}), (WindowPosition{c0.x - 32, c0.y + 32}));
  EXPECT_EQ(cascade_sticky_position(m, {{c0.x - 32, c0.y + 32}}), c0);  // the first was moved away
  EXPECT_EQ(cascade_sticky_position(m, {{c0.x, c0.y + 1}}), c0);       // only an exact match is taken

  std::vector<WindowPosition> taken;
  for (int i = 0; i <= 10; ++i) taken.push_back({c0.x - 32 * i, c0.y + 32 * i});
  // c0 to c10 taken and c11 still on the monitor: c11, untested.
  EXPECT_EQ(cascade_sticky_position(m, taken), (WindowPosition{c0.x - 32 * 11, c0.y + 32 * 11}));
  // With c11 taken as well the answer is still c11, so notes may then lie on top of each other.
  // Room is not the reason: c11 has y 376 and its bottom edge at 656, far above 1080. The search
  // simply ends after eleven steps.
  taken.push_back({c0.x - 32 * 11, c0.y + 32 * 11});
  EXPECT_EQ(cascade_sticky_position(m, taken), (WindowPosition{c0.x - 32 * 11, c0.y + 32 * 11}));

  // A short monitor runs out of room at the bottom: back to the corner.
  const Monitor low = monitor(100, 50, 1000, 400);
  // This comes to (796, 74). The monitor's bottom edge is at 50 + 400 = 450.
  const WindowPosition d0{100 + 1000 - 24 - 280, 50 + 24};
  std::vector<WindowPosition> column;
  for (int i = 0; i <= 3; ++i) column.push_back({d0.x - 32 * i, d0.y + 32 * i});
  // The fourth place has y 74 + 96 = 170, so its bottom edge touches 450 exactly and counts as
  // fitting. One more step would end at 482, which is why the full column below falls back to the
  // corner.
  EXPECT_EQ(cascade_sticky_position(low, {column.begin(), column.end() - 1}), column.back());  // still fits
  EXPECT_EQ(cascade_sticky_position(low, column), d0);
  // ... and a narrow one at the left.
  const Monitor narrow = monitor(0, 0, 320, 2000);
  // The corner has x 320 - 24 - 280 = 16, and a step left would give -16, off the monitor. The
  // corner is returned although it is taken.
  EXPECT_EQ(cascade_sticky_position(narrow, {{16, 24}}), (WindowPosition{16, 24}));

  // Scaled: 420 wide notes, 36 margin, 48 step.
  const Monitor scaled = monitor(-1920, 0, 1920, 1080, 1.5);
  // The monitor's right edge is at 0, so x is 0 - 36 - 420 = -456. The taken places are compared
  // in these scaled pixels too.
  EXPECT_EQ(cascade_sticky_position(scaled, {}), (WindowPosition{-36 - 420, 36}));
  EXPECT_EQ(cascade_sticky_position(scaled, {{-456, 36}}), (WindowPosition{-504, 84}));
}

// The main window is on the right monitor while the left one is primary, so a test can tell from x
// alone which of the two a note was placed on.
class StickyWindowTest : public ::testing::Test {
 protected:
  StickyWindowTest() {
    HeadlessWindow main;
    main.monitor = monitor(1920, 0, 1920, 1080);
    host->add_window("main", main);
    host->set_monitors(std::vector<Monitor>{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)},
                       monitor(0, 0, 1920, 1080));
  }
  // Fields not set here keep their defaults. The memo name is built from s.id because the
  // parameter has been moved from by then.
  static Sticky note(std::string id) {
    Sticky s;
    s.id = std::move(id);
    s.memo = s.id + ".md";
    return s;
  }
  // Returns a copy of the state at this moment, so it must be fetched again after a later call. An
  // unknown label makes value() throw, which fails the test.
  HeadlessWindow window(const std::string& label) { return host->window_state(label).value(); }

  // Must stay declared before app, whose initializer copies this pointer; members are initialized
  // in declaration order.
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  AppHandle app{host, std::make_shared<StateRegistry>()};
};

TEST_F(StickyWindowTest, ANewNoteIsAFramelessYellowWindowInTheCascadeOfTheMainWindowsMonitor) {
  ASSERT_TRUE(open_sticky_window(app, "abc", std::nullopt).ok());
  const HeadlessWindow w = window("sticky-abc");
  ASSERT_TRUE(w.spec);
  EXPECT_EQ(w.spec->title, "Vellox 스티커");
  EXPECT_EQ(w.spec->page, "sticky.html");
  EXPECT_EQ(w.spec->inner_size, (WindowSize{280, 280}));
  ASSERT_TRUE(w.spec->min_size);
  EXPECT_EQ(*w.spec->min_size, (WindowSize{200, 160}));
  EXPECT_FALSE(w.spec->decorations);
  EXPECT_TRUE(w.spec->skip_taskbar);
  EXPECT_TRUE(w.spec->resizable);
  EXPECT_FALSE(w.spec->visible);  // shown once placed
  EXPECT_FALSE(w.spec->always_on_top);
  EXPECT_EQ(w.spec->background, (Rgb{255, 249, 217}));
  EXPECT_TRUE(w.visible);
  // The right monitor starts at 1920, so x is 3536. On the primary monitor it would have been
  // 1616.
  EXPECT_EQ(w.position, (WindowPosition{1920 + 1920 - 24 - 280, 24}));

  // The next one steps down and to the left.
  ASSERT_TRUE(open_sticky_window(app, "def", std::nullopt).ok());
  EXPECT_EQ(window("sticky-def").position, (WindowPosition{1920 + 1920 - 24 - 280 - 32, 56}));
  const auto calls = host->window_calls();
  // Only the last three calls belong to the second note. Placing comes before showing, so the
  // window does not appear somewhere else first and then jump.
  const std::vector<RecordedWindowCall> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<RecordedWindowCall>{
                      {"create", "sticky-def"}, {"set_position", "sticky-def"}, {"show", "sticky-def"}}));
}

TEST_F(StickyWindowTest, WithoutTheMainWindowsMonitorThePrimaryOneAndWithoutThatNoPlace) {
  // Adding the label again replaces the fixture's main window, which leaves no monitor to take
  // from it.
  host->add_window("main", HeadlessWindow{});  // on no monitor
  ASSERT_TRUE(open_sticky_window(app, "a", std::nullopt).ok());
  EXPECT_EQ(window("sticky-a").position, (WindowPosition{1920 - 24 - 280, 24}));

  // With neither a list nor a primary monitor, no position is set, yet the note must still be
  // shown.
  host->set_monitors(std::nullopt, std::nullopt);
  ASSERT_TRUE(open_sticky_window(app, "b", std::nullopt).ok());
  EXPECT_FALSE(window("sticky-b").position);
  EXPECT_TRUE(window("sticky-b").visible);
}

TEST_F(StickyWindowTest, ASavedNoteOpensAtItsPlaceInItsSizeColourAndTopSetting) {
  Sticky s = note("abc");
  // No monitor reaches x -5000, so the note is pushed to the left edge of the nearest one, x 0,
  // and keeps y 100.
  s.x = -5000;
  s.y = 100;
  // The width is raised to the 200 minimum, while the height of 300 is above its 160 and stays.
  s.width = 150;  // below the minimum
  s.height = 300;
  s.color = StickyColor::Green;
  s.always_on_top = true;
  ASSERT_TRUE(open_sticky_window(app, "abc", s).ok());
  const HeadlessWindow w = window("sticky-abc");
  EXPECT_EQ(w.spec->inner_size, (WindowSize{200, 300}));
  EXPECT_TRUE(w.spec->always_on_top);
  EXPECT_EQ(w.spec->background, (Rgb{240, 249, 233}));
  EXPECT_EQ(w.position, (WindowPosition{0, 100}));

  // A fresh note drops the colour, size and top setting of the first. Its place is on the right
  // monitor and is kept.
  s = note("def");
  s.x = 2000;
  s.y = 300;
  ASSERT_TRUE(open_sticky_window(app, "def", s).ok());
  EXPECT_EQ(window("sticky-def").position, (WindowPosition{2000, 300}));
}

TEST_F(StickyWindowTest, AnOpenWindowIsBroughtForwardAndItsWaiterToldAtOnce) {
  HeadlessWindow open;
  open.minimized = true;
  open.visible = false;
  host->add_window("sticky-abc", open);
  auto loaded = std::make_shared<PageLoadSignal>();
  ASSERT_TRUE(open_sticky_window(app, "abc", note("abc"), loaded).ok());
  // A wait of zero succeeds only if the signal was already given. No page load is coming for an
  // open window, so a caller would otherwise wait in vain.
  EXPECT_TRUE(loaded->wait_for(0ms));
  EXPECT_EQ(host->window_calls(), (std::vector<RecordedWindowCall>{
                                      {"show", "sticky-abc"}, {"unminimize", "sticky-abc"}, {"focus", "sticky-abc"}}));
  const HeadlessWindow w = window("sticky-abc");
  EXPECT_TRUE(w.visible && !w.minimized && w.focused);
}

// Failures to create or place pass on the shell's own text, while show, unminimize and focus
// answer a fixed sentence naming the window.
TEST_F(StickyWindowTest, ShellFailuresEndTheOpeningWithTheShellsText) {
  struct Case {
    std::string op;
    bool window_open;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create", false, "no more windows"},
      {"set_position", false, "no more windows"},
      {"show", false, "the window `sticky-abc` could not be shown"},
      {"show", true, "the window `sticky-abc` could not be shown"},
      {"unminimize", true, "the window `sticky-abc` could not be unminimized"},
      {"focus", true, "the window `sticky-abc` could not be focused"},
  };
  for (const Case& c : cases) {
    (void)host->window_destroy("sticky-abc");
    // Whether the window existed beforehand decides its fate after a failure: one that was already
    // open must survive.
    if (c.window_open) host->add_window("sticky-abc");
    host->set_window_failure(c.op, "no more windows");
    auto opened = open_sticky_window(app, "abc", std::nullopt);
    ASSERT_FALSE(opened.ok()) << c.op;
    EXPECT_EQ(opened.error(), c.error) << c.op;
    // A window made here and not shown does not stay behind.
    EXPECT_EQ(host->window_exists("sticky-abc"), c.window_open) << c.op;
    // Cleared for the next case, which would otherwise meet this failure as well as its own.
    host->set_window_failure(c.op, std::nullopt);
  }
}

TEST_F(StickyWindowTest, AListOpensOneWindowAfterTheOtherEachAfterItsPageOrThreeSeconds) {
  // Pages now stay unloaded until finish_page_load is called, which lets the test decide when the
  // opener may go on.
  host->hold_page_loads(true);
  host->add_window("sticky-b");  // open already: only reloaded
  const std::vector<Sticky> list = {note("a"), note("b"), note("c")};
  // The call blocks while it waits for pages, so it runs on its own thread and this one plays the
  // page.
  std::thread opener([&] { open_sticky_windows(app, list); });

  // The first window waits for its page; the third is not made meanwhile.
  for (int i = 0; i < 200 && !host->window_exists("sticky-a"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(host->window_exists("sticky-a"));
  // Long enough for a list that did not wait to reach the third note, and well short of the three
  // seconds after which it goes on by itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(host->window_exists("sticky-c"));
  ASSERT_TRUE(host->finish_page_load("sticky-a"));
  // The third page never loads: the opening ends three seconds later anyway.
  opener.join();
  EXPECT_TRUE(host->window_exists("sticky-c"));
  host->run_until_idle();
  const auto events = host->events();
  // Only the window that was open already gets the reload event, once and with a null payload.
  EXPECT_EQ(events, (std::vector<RecordedEvent>{{"vellox://sticky-reload", "sticky-b", Json(nullptr)}}));
  EXPECT_FALSE(host->window_state("sticky-b")->spec);  // not made again
}

TEST_F(StickyWindowTest, AWindowThatGoesBeforeItsPageLoadedReleasesItsWaiter) {
  host->hold_page_loads(true);
  host->set_window_failure("set_position", "cannot place");
  ::testing::internal::CaptureStderr();
  // Both notes fail to be placed, and each leaves its own line on stderr: one failure does not end
  // the list.
  std::thread opener([&] { open_sticky_windows(app, {note("a"), note("b")}); });
  opener.join();  // neither failure waits
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[스티커] 띄우지 못했습니다 (a.md): cannot place\n[스티커] 띄우지 못했습니다 (b.md): cannot place\n");

  host->set_window_failure("set_position", std::nullopt);
  auto loaded = std::make_shared<PageLoadSignal>();
  ASSERT_TRUE(open_sticky_window(app, "c", note("c"), loaded).ok());
  // The page is still held, so nothing has given the signal yet. Destroying the window gives it,
  // so a successful wait means there is nothing left to wait for, not that the page loaded.
  EXPECT_FALSE(loaded->wait_for(0ms));
  ASSERT_TRUE(host->window_destroy("sticky-c"));
  EXPECT_TRUE(loaded->wait_for(0ms));
}

}  // namespace
}  // namespace sticky
}  // namespace vellox
