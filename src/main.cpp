// The process entry: everything is decided in run; the desktop shell is the
// GTK one.
#include <string>
#include <vector>

#include "app/run.h"
#include "shell/gtk/run_shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vellox::run(args, vellox::shell::run_gtk_shell);
}
