#pragma once
// The application as the commands see it: the host, the shared state and the
// command table behind one dispatcher, and the hooks through which the shell
// hands over its windows' events. The desktop app and the headless command
// runner build it the same way, so both share one registry of state.
#include <memory>

#include "dispatch/dispatcher.h"
#include "host/shell_hooks.h"

namespace vellox {

struct LaunchOptions {
  bool autostart = false;  // started at login: the main window stays hidden
};

struct AppContext {
  AppHandle app;
  std::shared_ptr<const CommandTable> commands;
  Dispatcher dispatcher;
  // For the shell's set_hooks: setup, second start, tray, window events and
  // the end of the session, all deciding in the core. They hold the host
  // weakly, so a host that keeps them does not keep itself alive.
  ShellHooks hooks;

  Host& host() const { return app.host(); }
  StateRegistry& state() const { return app.state(); }

  // The end of the application: the commands' tasks are finished or
  // stopped (Dispatcher::finish_tasks), then the background work (the
  // storage watch, the index loads, a sticky save still waiting, which is
  // made now) is stopped and waited for. No thread of the app is left
  // running while the process ends. Then the image viewer's copies of
  // this run are removed.
  ~AppContext();
};

// Registers the shared-state objects (CloseGuard, StickyStore,
// StartHidden from options.autostart, ImportSources, ViewingCopies,
// StorageWatch, SearchIndex, the WritingScope, in this order), lets the
// own-write scopes hear the file layer's changes, and builds the command
// table and the hooks.
// The caller owns the event loop that serves host's main thread.
std::unique_ptr<AppContext> build_app_context(std::shared_ptr<Host> host, const LaunchOptions& options = {});

// The hooks of the core for this host and state; start_hidden is the setup
// hook's own copy of the start value.
ShellHooks make_shell_hooks(const AppHandle& app, bool start_hidden);

}  // namespace vellox
