/*
 * Opens sticky-note windows and works out where each one goes. A list is opened one note at a
 * time: a window that exists is asked to reload, any other is created hidden, positioned, shown,
 * and then waited for until its page loads or the time runs out. Saved notes go through a
 * visibility test against the monitors, new ones through a cascade that avoids the places scanned
 * beforehand. The placement functions work on plain numbers in 64 bits and narrow to 32 bits only
 * at the end. A shared signal links the page-load handler to the waiting thread.
 */
#include "sticky/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "events/events.h"

namespace vellox::sticky {

namespace {

constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinI32 = std::numeric_limits<std::int32_t>::min();

std::int32_t clamp_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMinI32, kMaxI32)); }

// A monitor's size as the sums below use it.
std::int64_t extent(std::int64_t size) { return std::min(size, kMaxI32); }

// A monitor's rectangle in 64 bits, so that adding a position to a size near the 32-bit limit
// cannot overflow.
struct Area {
  std::int64_t x, y, width, height;
  double scale;
};

Area area_of(const Monitor& m) { return {m.x, m.y, extent(m.width), extent(m.height), m.scale}; }

// The overlap is negative when the window lies wholly to one side. On a 1920 x 1080 monitor at 0,0
// with scale 1, a 280 wide window at x 1880 overlaps by 40 and passes, at 1881 it fails; the
// lowest y that passes is 1052.
bool holds_enough_of(const Area& m, std::int64_t x, std::int64_t y, std::int64_t width) {
  const std::int64_t overlap = std::min(x + width, m.x + m.width) - std::max(x, m.x);
  return overlap >= scaled_length(40 * m.scale) && y >= m.y && y + scaled_length(28 * m.scale) <= m.y + m.height;
}

// Zero inside the monitor, else measured to its closest edge or corner. The square root is left
// out because the results are only compared with each other.
double squared_distance(const Area& m, std::int64_t px, std::int64_t py) {
  const double dx = px < m.x ? double(m.x - px) : px > m.x + m.width ? double(px - (m.x + m.width)) : 0.0;
  const double dy = py < m.y ? double(m.y - py) : py > m.y + m.height ? double(py - (m.y + m.height)) : 0.0;
  return dx * dx + dy * dy;
}

// Into [start, start + size - length], the start when it does not fit.
std::int64_t fit(std::int64_t v, std::int64_t start, std::int64_t size, std::int64_t length) {
  // With start 0, size 1920 and length 280, 3000 becomes 1640. With size 200 the upper bound would
  // be -80, so max raises it to the start.
  if (v < start) return start;
  return std::min(v, std::max(start, start + size - length));
}

std::string not_done(const std::string& label, const char* what) {
  return "the window `" + label + "` could not be " + what;
}

// Tells the waiter, once, when the handler that would have told it goes
// away without a page ever loading.
class ReleaseOnDrop {
 public:
  explicit ReleaseOnDrop(std::shared_ptr<PageLoadSignal> signal) : signal_(std::move(signal)) {}
  ReleaseOnDrop(const ReleaseOnDrop&) = delete;
  ReleaseOnDrop& operator=(const ReleaseOnDrop&) = delete;
  ~ReleaseOnDrop() { signal_->release(); }
  void release() { signal_->release(); }

 private:
  std::shared_ptr<PageLoadSignal> signal_;
};

}  // namespace

void PageLoadSignal::release() {
  {
    // The flag is set under the mutex so that a waiter cannot miss it between its check and its
    // sleep. It is never reset, so repeated releases are harmless.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool PageLoadSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers a release that came before the wait, which returns at once, and spurious
  // wake-ups.
  return cv_.wait_for(lock, limit, [&] { return released_; });
}

std::int32_t scaled_length(double value) {
  // Must come first: NaN fails both range comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(kMaxI32)) return static_cast<std::int32_t>(kMaxI32);
  if (rounded <= static_cast<double>(kMinI32)) return static_cast<std::int32_t>(kMinI32);
  return static_cast<std::int32_t>(rounded);
}

WindowPosition saved_sticky_position(WindowPosition saved, std::int32_t width, std::int32_t height,
                                     const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return saved;
  std::vector<Area> areas;
  for (const Monitor& m : monitors) areas.push_back(area_of(m));
  const std::int64_t x = saved.x, y = saved.y;
  for (const Area& m : areas)
    if (holds_enough_of(m, x, y, width)) return saved;

  // The first monitor is the starting choice, and the strict comparison below keeps the earlier
  // one on a tie.
  const Area* nearest = &areas.front();
  if (areas.size() > 1) {
    const std::int64_t cx = x + width / 2, cy = y + height / 2;
    double best = squared_distance(*nearest, cx, cy);
    for (const Area& m : areas) {
      const double d = squared_distance(m, cx, cy);
      if (d < best) {
        best = d;
        nearest = &m;
      }
    }
  }
  // Each axis is fitted on its own: on a 1920 x 1080 monitor at 0,0, a 280 x 280 note saved at
  // 2500,300 moves to 1640,300.
  return WindowPosition{clamp_i32(fit(x, nearest->x, nearest->width, width)),
                        clamp_i32(fit(y, nearest->y, nearest->height, height))};
}

WindowPosition cascade_sticky_position(const Monitor& monitor, const std::vector<WindowPosition>& occupied) {
  const Area m = area_of(monitor);
  const std::int64_t size = scaled_length(kNewStickySize * m.scale);
  const std::int64_t margin = scaled_length(24 * m.scale);
  const std::int64_t step = scaled_length(32 * m.scale);
  auto taken = [&](std::int64_t x, std::int64_t y) {
    return std::any_of(occupied.begin(), occupied.end(), [&](const WindowPosition& p) { return p.x == x && p.y == y; });
  };
  // With a 1920 wide monitor at 0,0 and scale 1, the first place is 1920 - 24 - 280 = 1616,24 and
  // the next 1584,56.
  const std::int64_t x0 = m.x + m.width - margin - size, y0 = m.y + margin;
  std::int64_t x = x0, y = y0;
  // Eleven places are tested, one more than the ten notes a list may hold.
  for (int i = 0; i <= 10; ++i) {
    if (!taken(x, y)) break;
    x -= step;
    y += step;
    // Out of room at the left or the bottom: back to the corner, on top of
    // the note that is there.
    if (x < m.x || y + size > m.y + m.height) {
      x = x0;
      y = y0;
      break;
    }
  }
  return WindowPosition{clamp_i32(x), clamp_i32(y)};
}

std::vector<WindowPosition> scan_open_sticky_windows(Host& host) {
  std::vector<WindowPosition> out;
  for (const std::string& label : host.window_labels()) {
    if (!sticky_id_of_label(label)) continue;
    if (auto position = host.window_outer_position(label)) out.push_back(*position);
  }
  return out;
}

Result<void, std::string> open_sticky_window(const AppHandle& app, const std::string& id,
                                             const std::optional<Sticky>& record,
                                             std::shared_ptr<PageLoadSignal> loaded) {
  Host& host = app.host();
  const std::string label = sticky_window_label(id);
  if (host.window_exists(label)) {
    if (!host.window_show(label)) return err(not_done(label, "shown"));
    if (!host.window_unminimize(label)) return err(not_done(label, "unminimized"));
    if (!host.window_focus(label)) return err(not_done(label, "focused"));
    // No page load follows for a window that is already open, so the waiter is told here.
    if (loaded) loaded->release();
    return {};
  }

  const StickyColor color = record ? record->color : StickyColor::Yellow;
  WindowSpec spec;
  spec.label = label;
  spec.title = kStickyTitle;
  spec.page = kStickyPage;
  spec.inner_size = record ? WindowSize{std::max(record->width, kMinStickyWidth), std::max(record->height, kMinStickyHeight)}
                           : WindowSize{kNewStickySize, kNewStickySize};
  spec.min_size = WindowSize{kMinStickyWidth, kMinStickyHeight};
  spec.decorations = false;
  spec.skip_taskbar = true;
  spec.resizable = true;
  // Stays hidden until it has been positioned, so it is not seen jumping into place.
  spec.visible = false;
  spec.always_on_top = record && record->always_on_top;
  spec.background = sticky_color_background(color);
  if (loaded) {
    // Copies of the handler share this one guard, so its destructor releases the signal only when
    // the last copy goes, not when a temporary one does.
    auto guard = std::make_shared<ReleaseOnDrop>(loaded);
    spec.on_page_loaded = [guard] { guard->release(); };
  }

  // Scanned before the window is created, otherwise the new window's own position would count as
  // taken.
  const std::vector<WindowPosition> occupied = scan_open_sticky_windows(host);
  VELLOX_TRY(host.create_window(spec));

  std::optional<WindowPosition> position;
  if (record) {
    // The scale is asked of the window itself, so it must exist by now. It turns the logical size
    // into physical pixels: 280 at scale 1.5 is 420.
    const double scale = host.window_scale_factor(label).value_or(1.0);
    position = saved_sticky_position(WindowPosition{record->x, record->y}, scaled_length(spec.inner_size.width * scale),
                                     scaled_length(spec.inner_size.height * scale),
                                     host.monitors().value_or(std::vector<Monitor>{}));
  } else {
    std::optional<Monitor> monitor = host.window_monitor(std::string(kMainLabel));
    if (!monitor) monitor = host.primary_monitor();
    if (monitor) position = cascade_sticky_position(*monitor, occupied);
  }
  Result<void, std::string> shown;
  // Without a known monitor no position is set, and the window is shown wherever it was created.
  if (position) shown = host.window_set_position(label, *position);
  if (shown && !host.window_show(label)) shown = err(not_done(label, "shown"));
  // A window left hidden would pass for an open note from then on: it would
  // only ever be asked to reload, never shown.
  if (!shown) (void)host.window_destroy(label);
  return shown;
}

void open_sticky_windows(const AppHandle& app, const std::vector<Sticky>& stickies) {
  Host& host = app.host();
  for (const Sticky& s : stickies) {
    const std::string label = sticky_window_label(s.id);
    if (host.window_exists(label)) {
      (void)events::emit_sticky_reload(host, label);
      continue;
    }
    // A signal works only once, so each note needs its own.
    auto loaded = std::make_shared<PageLoadSignal>();
    auto opened = open_sticky_window(app, s.id, s, loaded);
    if (!opened) {
      std::fprintf(stderr, "[스티커] 띄우지 못했습니다 (%s): %s\n", s.memo.c_str(), opened.error().c_str());
      continue;
    }
    (void)loaded->wait_for(kStickyPageWait);
  }
}

}  // namespace vellox::sticky
