#pragma once
// What the benchmark drivers share: the app as a page reaches it, the clock
// and the medians, and the user folders pointed into the work folder.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/context.h"
#include "dispatch/invoke.h"
#include "host/headless_host.h"

namespace vellox::bench {

using Clock = std::chrono::steady_clock;

// The benchmark cannot go on: says why, under the program's name, and exits.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Linear between the two nearest ranks; the median of an even count is the
// mean of the middle two.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

inline std::string self_exe() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find this program");
  return p.string();
}

// Home, configuration, cache and data all inside dir: a run never touches
// the user's own, and no fault plan from the environment applies.
inline void point_user_dirs_at(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "home/Documents");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_DOCUMENTS_DIR", (dir / "home/Documents").c_str(), 1);
  unsetenv("VELLOX_FAULT");
}

// The app with a headless main window; commands go through the dispatcher
// and come back as the JSON text the shell hands on to the page. The
// synchronous commands run on the command lane, off the calling thread, as
// the desktop app runs them.
class App {
 public:
  App() : host_(std::make_shared<HeadlessHost>()) {
    host_->add_window("main");
    context_ = build_app_context(host_);
    context_->dispatcher.run_sync_commands_on_lane();
  }

  HeadlessHost& host() { return *host_; }
  AppContext& context() { return *context_; }
  bool has(const std::string& command) const { return context_->commands->contains(command); }

  struct Reply {
    bool ok = false;
    std::string text;
  };

  Reply call(const std::string& command, Json args) {
    auto answer = std::make_shared<std::optional<Reply>>();
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(args);
    invoke.window = "main";
    invoke.resolver =
        Resolver::as_text([answer](bool ok, std::string text) { answer->emplace(Reply{ok, std::move(text)}); });
    if (!context_->dispatcher.dispatch_command(std::move(invoke))) die("no command " + command);
    host_->run_until([&] { return answer->has_value(); }, std::chrono::hours(1));
    if (!answer->has_value()) die(command + " did not answer");
    return std::move(**answer);
  }

  // The answer of a command that must succeed.
  Reply must(const std::string& command, Json args) {
    Reply r = call(command, std::move(args));
    if (!r.ok) die(command + " failed: " + r.text);
    return r;
  }

  void open(const std::filesystem::path& root) {
    must("open_storage", Json{{"path", root.string()}, {"createIfEmpty", false}});
  }

 private:
  std::shared_ptr<HeadlessHost> host_;
  std::unique_ptr<AppContext> context_;
};

}  // namespace vellox::bench
