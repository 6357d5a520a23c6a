/*
 * Brings the main window forward by label; results are ignored, so a failed step does not stop the
 * next.
 */
#include "host/host.h"

namespace vellox {

void show_main_window(Host& host) {
  const std::string main(kMainLabel);
  if (!host.window_exists(main)) return;
  (void)host.window_show(main);
  // An unknown minimized state counts as not minimized.
  if (host.window_is_minimized(main).value_or(false)) (void)host.window_unminimize(main);
  (void)host.window_focus(main);
}

}  // namespace vellox
