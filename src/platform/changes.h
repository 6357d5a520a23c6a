#pragma once
// What the mutating file functions change, told to whoever listens. Every
// function of the platform layer that creates, writes, renames, links or
// removes an entry reports the paths it is about to change, before it tries
// (a call that fails half-way may still have changed them). The application
// points this at the own-write registry, so that a command's writes are
// known as its own without the command naming them.
#include <filesystem>

namespace vellox::platform {

struct ChangeListener {
  // Cheap, and called first: whether a report would be heard now. A report
  // that is not heard costs nothing more (no path is built for it).
  bool (*listening)() = nullptr;
  // The path (absolute, or as the caller named it) about to change.
  void (*changed)(const std::filesystem::path& path) = nullptr;
};

// Replaces the listener; a listener without both functions is none.
void set_change_listener(ChangeListener listener);

// The one call each mutating platform function makes per entry it changes.
void report_change(const std::filesystem::path& path);
// The same for an entry named relative to an open folder: the folder's path
// is read from the descriptor only while someone listens.
void report_change_at(int dir_fd, const std::filesystem::path& relative);

}  // namespace vellox::platform
