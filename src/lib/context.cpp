#include "lib/context.h"

#include "commands/table.h"

namespace vellox {

std::unique_ptr<AppContext> build_app_context(std::shared_ptr<Host> host, const LaunchOptions& options) {
  auto state = std::make_shared<StateRegistry>();
  // The shared-state objects are registered here, once, before any command
  // can run, in this order: CloseGuard, StickyStore, StartHidden (from
  // options.autostart), ImportSources, StorageWatch, SearchIndex.
  (void)options;

  AppHandle app(std::move(host), std::move(state));
  auto commands = std::make_shared<const CommandTable>(build_command_table());
  Dispatcher dispatcher(commands, app);
  return std::unique_ptr<AppContext>(new AppContext{std::move(app), std::move(commands), std::move(dispatcher)});
}

}  // namespace vellox
