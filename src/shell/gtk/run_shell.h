#pragma once
// The desktop shell as `run` starts it: builds the GTK host around the core
// (shared state, dispatcher, hooks) and runs it until the program ends.
#include <string>

#include "app/run.h"

namespace vellox::shell {

// The exit code of the event loop, or an error text when there is no display
// to show windows on.
Result<int, std::string> run_gtk_shell(ShellLaunch launch);

}  // namespace vellox::shell
