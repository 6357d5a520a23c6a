#include "platform/changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace vellox::platform {

namespace {

std::atomic<bool (*)()> g_listening{nullptr};
std::atomic<void (*)(const std::filesystem::path&)> g_changed{nullptr};

// The path of an open folder, as the kernel names it now.
std::filesystem::path folder_of(int dir_fd) {
  if (dir_fd == AT_FDCWD) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : cwd;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

void set_change_listener(ChangeListener listener) {
  const bool whole = listener.listening && listener.changed;
  // Cleared first and set last, so that a report never finds a listening
  // function without its changed function.
  g_listening.store(nullptr);
  g_changed.store(whole ? listener.changed : nullptr);
  g_listening.store(whole ? listener.listening : nullptr);
}

void report_change(const std::filesystem::path& path) {
  auto listening = g_listening.load();
  if (!listening || !listening()) return;
  if (auto changed = g_changed.load()) changed(path);
}

void report_change_at(int dir_fd, const std::filesystem::path& relative) {
  auto listening = g_listening.load();
  if (!listening || !listening()) return;
  auto changed = g_changed.load();
  if (!changed) return;
  auto folder = folder_of(dir_fd);
  if (folder.empty()) return;
  changed(relative.empty() ? folder : folder / relative);
}

}  // namespace vellox::platform
