// The process entry: everything is decided in run; the desktop shell is the
// GTK one.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "dispatch/command_lane.h"
#include "dispatch/runtime.h"
#include "shell/gtk/run_shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int code = vellox::run(args, vellox::shell::run_gtk_shell);
  // The app context has ended with the shell, its tasks with it; what the
  // pools still hold (an image being read for a page) ends here, before
  // anything static goes away.
  vellox::Runtime::shut_down_shared();
  // A command given up on a volume that does not answer may still return
  // whenever the volume does: nothing static may go away under it, so the
  // process ends here, everything of the app's already ended.
  if (vellox::commands_left_waiting() > 0) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
