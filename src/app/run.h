#pragma once
// The program's entry: the choice between the uninstall-information mode and
// the normal start, and the normal start up to the shell's event loop. The
// desktop shell itself is handed in as a callable, so this stays free of GTK.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "error.h"
#include "host/app_context.h"

namespace vellox {

inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;
inline constexpr int kExitFailure = 101;

// What the shell is built from.
struct ShellLaunch {
  host::AppContext context;      // the application's fixed description
  bool start_hidden = false;      // "--autostart" was given
  std::vector<std::string> args;  // as run received them, program path first
  // Builds the core around the shell's host: the shared-state objects, the
  // command table behind the dispatcher and the hooks for set_hooks.
  std::function<std::unique_ptr<AppContext>(std::shared_ptr<Host>)> build_core;
};

// Builds the shell, runs its event loop and answers the exit code; an error
// text when the shell cannot be built or run.
using ShellRunner = std::function<Result<int, std::string>(ShellLaunch)>;

struct RunOptions {
  // Makes the application context; run calls it on a thread with an 8 MiB
  // stack. An exception is a failure to create it.
  std::function<host::AppContext()> make_context = host::generated_context;
};

// args: the process arguments, program path first. Answers the process exit
// code: 0 in the uninstall-information mode whatever happened, the shell's
// code in the normal mode, 101 when the context or the shell cannot be
// built.
int run(const std::vector<std::string>& args, const ShellRunner& shell, const RunOptions& options = {});

}  // namespace vellox
