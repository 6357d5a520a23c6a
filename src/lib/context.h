#pragma once
// The application as the commands see it: the host, the shared state and the
// command table behind one dispatcher. The desktop app and the headless
// command runner build it the same way, so both share one registry of state.
#include <memory>

#include "dispatch/dispatcher.h"

namespace vellox {

struct LaunchOptions {
  bool autostart = false;  // started at login: the main window stays hidden
};

struct AppContext {
  AppHandle app;
  std::shared_ptr<const CommandTable> commands;
  Dispatcher dispatcher;

  Host& host() const { return app.host(); }
  StateRegistry& state() const { return app.state(); }
};

// Registers the shared-state objects and builds the command table. The
// caller owns the event loop that serves host's main thread.
std::unique_ptr<AppContext> build_app_context(std::shared_ptr<Host> host, const LaunchOptions& options = {});

}  // namespace vellox
