#include "shell/gtk/run_shell.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_host.h"

namespace vellox::shell {

namespace {

ShellOptions options_from_args(const std::vector<std::string>& args) {
  ShellOptions options;
#ifdef VELLOX_AUTOMATION
  // Test builds only: let WebDriver drive the views, open further windows
  // ("--automation-window=sticky-x:sticky.html") for tests of windows other
  // than "main", print to a PDF file, answer save dialogs with a path,
  // serve one image from memory for the benchmark of the image scheme and
  // note how long the main loop was held up.
  const std::string window_prefix = "--automation-window=";
  const std::string bench_image_prefix = "--automation-bench-image=";
  const std::string print_prefix = "--automation-print-to=";
  const std::string save_prefix = "--automation-save-to=";
  const std::string stall_prefix = "--automation-stall-file=";
  for (const auto& arg : args) {
    if (arg == "--automation") options.automation = true;
    if (arg.rfind(print_prefix, 0) == 0) options.print_to = arg.substr(print_prefix.size());
    if (arg.rfind(save_prefix, 0) == 0) options.save_to = arg.substr(save_prefix.size());
    if (arg.rfind(stall_prefix, 0) == 0) options.stall_file = arg.substr(stall_prefix.size());
    if (arg.rfind(bench_image_prefix, 0) == 0) options.bench_image = arg.substr(bench_image_prefix.size());
    if (arg.rfind(window_prefix, 0) == 0) {
      const std::string spec = arg.substr(window_prefix.size());
      const size_t colon = spec.find(':');
      if (colon != std::string::npos && colon > 0)
        options.extra_windows.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    }
  }
#else
  (void)args;
#endif
  return options;
}

}  // namespace

Result<int, std::string> run_gtk_shell(ShellLaunch launch) {
  // Window placement and staying on top need X11; Wayland allows neither.
  if (!g_getenv("GDK_BACKEND")) g_setenv("GDK_BACKEND", "x11", TRUE);

  std::vector<std::string> args = launch.args;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv_ptr = argv.data();
  if (!gtk_init_check(&argc, &argv_ptr)) {
    const char* display = g_getenv("DISPLAY");
    return err("cannot open the display \"" + std::string(display ? display : "") + "\"");
  }

  auto host = std::make_shared<GtkHost>(std::move(launch.context), options_from_args(launch.args));
  std::unique_ptr<vellox::AppContext> core = launch.build_core(host);
  // The window's thread never waits on a volume: the pages' synchronous
  // commands run on the lane, off it.
  core->dispatcher.run_sync_commands_on_lane();
  host->set_hooks(core->hooks);
  host->set_invoke_handler(
      [dispatcher = &core->dispatcher](Invoke&& invoke) { return dispatcher->dispatch_command(std::move(invoke)); });
  return host->run(argc, argv_ptr);
}

}  // namespace vellox::shell
