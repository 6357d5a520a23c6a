/*
 * Either answers the uninstaller's request and ends, or makes the application context and hands it
 * to the shell, whose exit code becomes the program's. The context comes back from its own thread
 * through an optional, then moves into the ShellLaunch beside a callback that builds the core
 * around the shell's host. A failure at either stage ends as one line on standard error and
 * kExitFailure.
 */
#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/uninstall_info.h"
#include "host/start_hidden.h"
#include "platform/thread.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallInfoArg = "--uninstall-info";
constexpr std::string_view kAutostartArg = "--autostart";

}  // namespace

int run(const std::vector<std::string>& args, const ShellRunner& shell, const RunOptions& options) {
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  // Exactly one value must follow the flag; without it, or with more behind it, the normal start
  // runs.
  if (rest.size() == 2 && rest[0] == kUninstallInfoArg) {
    // The uninstaller learns only whether the file holds text.
    (void)write_uninstall_info(rest[1]);
    return 0;
  }

  record_start_instant();
  const bool start_hidden = std::find(args.begin(), args.end(), kAutostartArg) != args.end();

  std::optional<host::AppContext> context;
  std::string failure;
  const bool started = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
    // Exceptions become text inside the callable; an empty context is then what marks the failure.
    try {
      context.emplace(options.make_context());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kExitFailure;
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", failure.c_str());
    return kExitFailure;
  }

  ShellLaunch launch;
  launch.context = std::move(*context);
  launch.start_hidden = start_hidden;
  launch.args = args;
  launch.build_core = [start_hidden](std::shared_ptr<Host> host) {
    return build_app_context(std::move(host), LaunchOptions{start_hidden});
  };

  std::optional<Result<int, std::string>> outcome;
  // A thrown exception and a returned error end in the same outcome, so one check below handles
  // both.
  try {
    outcome.emplace(shell(std::move(launch)));
  } catch (const std::exception& e) {
    outcome.emplace(err(std::string(e.what())));
  } catch (...) {
    outcome.emplace(err(std::string("unknown error")));
  }
  if (!*outcome) {
    std::fprintf(stderr, "error while running the Vellox application: %s\n", outcome->error().c_str());
    return kExitFailure;
  }
  return outcome->value();
}

}  // namespace vellox
