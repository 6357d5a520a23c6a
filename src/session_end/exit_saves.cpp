#include "session_end/exit_saves.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "storage/config.h"

namespace vellox {

namespace {

// A logical size as the configuration keeps it: rounded, halves away from
// zero, within 0..4294967295.
std::uint32_t whole_pixels(double value) {
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

void exit_saves(const AppHandle& app, const std::string& label) {
  save_window_state(app.host(), label);
  if (auto index = app.try_state<index::SearchIndex>()) index::save_search_index_cache(*index);
}

void save_window_state(Host& host, const std::string& label) {
  // A maximized or minimized window's size is not the size to come back to.
  if (host.window_is_maximized(label).value_or(false)) return;
  if (host.window_is_minimized(label).value_or(false)) return;
  const auto size = host.window_inner_size(label);
  if (!size) return;
  const auto folder = storage::app_data_dir();
  if (!folder) return;
  const storage::WindowSize window{whole_pixels(size->width), whole_pixels(size->height)};
  // Under the lock of the settings files, so that a command saving the
  // settings at the same moment does not undo this or lose its own change.
  // update_app_config normalises (a side below 200 gives the default size)
  // and writes only when the file changes.
  (void)storage::update_app_config(*folder, [&](storage::AppConfig& config) {
    config.window = window;
    return true;
  });
}

void save_and_hide_main_window(const AppHandle& app, const std::string& label) {
  exit_saves(app, label);
  (void)app.host().window_hide(label);
}

}  // namespace vellox
