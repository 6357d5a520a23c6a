#include "app/setup.h"

#include <algorithm>

#include "app/window_events.h"
#include "autostart/autostart.h"
#include "backup/move_record.h"
#include "events/events.h"
#include "images/viewing.h"
#include "sticky/store.h"
#include "storage/config.h"

namespace vellox {

namespace {

const std::string kMain(kMainLabel);

}  // namespace

void setup_app(const AppHandle& app, bool start_hidden) {
  Host& host = app.host();

  // Start at login follows the settings (and the user's own switch in the
  // desktop's start-up settings); it reports its own failures.
  autostart::sync_autostart_at_start(sticky::current_storage_has_stickies);

  // Only the running instance gets here: the image viewer's copies that an
  // earlier run left behind (one that did not end as it should) go.
  if (auto copies = app.try_state<images::ViewingCopies>()) images::remove_earlier_viewing_copies(*copies);

  // A move of the storage killed in an earlier run (a shutdown, a power
  // loss) left a copy where it was going: it goes before the pages open
  // anything, unless the move is at work in another copy of the program or
  // its folder cannot be judged now (its drive away: a later start does).
  if (auto folder = storage::app_data_dir()) (void)backup::clean_up_killed_moves(*folder);

  if (host.window_exists(kMain)) {
    // Without an application data folder the window keeps the size and
    // place it was created with.
    if (auto folder = storage::app_data_dir()) {
      const auto config = storage::load_config(*folder).config;
      (void)host.window_set_size(kMain, WindowSize{static_cast<double>(config.window.width),
                                                   static_cast<double>(config.window.height)});
      (void)host.window_center(kMain);
    }
    // The window is created hidden, so a start at login leaves it so until
    // the tray or a second start brings it forward.
    if (!start_hidden) (void)host.window_show(kMain);
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  // The session starts every login entry; a copy that is already running
  // stays as it is, unless it sits hidden with no tray to reach it from.
  const bool autostart = std::find(args.begin(), args.end(), "--autostart") != args.end();
  if (autostart && app.host().tray_visible()) return;
  show_main_window(app.host());
}

void on_tray_icon_activated(const AppHandle& app) { show_main_window(app.host()); }

void on_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "open")
    show_main_window(app.host());
  else if (id == "quit")
    request_quit(app);
}

const TraySpec& tray_spec() {
  static const TraySpec spec{"main", "Vellox", {{"open", "열기"}, {"", ""}, {"quit", "종료"}}};
  return spec;
}

}  // namespace vellox
