// The process entry: everything is decided in run; the desktop shell is the
// GTK one.
#include <string>
#include <vector>

#include "app/run.h"
#include "dispatch/runtime.h"
#include "shell/gtk/run_shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int code = vellox::run(args, vellox::shell::run_gtk_shell);
  // The app context has ended with the shell, its tasks with it; what the
  // pools still hold (an image being read for a page) ends here, before
  // anything static goes away.
  vellox::Runtime::shut_down_shared();
  return code;
}
