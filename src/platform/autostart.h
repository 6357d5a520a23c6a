#pragma once
// Start at login through the freedesktop.org autostart mechanism: one desktop
// entry file, "$XDG_CONFIG_HOME/autostart/vellox.desktop". Its existence is
// the registration; its Exec line is the command that the session starts.
//
// Desktops let the user switch such an entry off without deleting it, by
// adding Hidden=true or X-GNOME-Autostart-enabled=false. That "disabled"
// mark is the user's, not ours: we read it and may remove it, never write it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vellox::platform {

// The running executable, as the kernel reports it (/proc/self/exe).
IoResult<std::filesystem::path> executable_path();

// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart); none when
// neither resolves.
std::optional<std::filesystem::path> autostart_folder();

// The Exec command line that starts `executable` with `argument`: the path
// between double quotes (with ", `, $ and \ escaped inside them), a space
// and the argument, every % doubled. For an ordinary path this is exactly
// "\"<path>\" <argument>". InvalidInput when the path is not UTF-8, which a
// desktop entry cannot hold.
IoResult<std::string> autostart_exec_line(const std::filesystem::path& executable, std::string_view argument);

struct AutostartEntry {
  // The Exec value of the [Desktop Entry] group with the string escapes of
  // the file (\s \n \t \r \\) resolved; none when the group has no Exec.
  std::optional<std::string> exec;
  // Hidden=true or X-GNOME-Autostart-enabled=false.
  bool disabled = false;
};

// None when the entry file does not exist; an error when it exists but
// cannot be read (a folder in its place, no permission).
IoResult<std::optional<AutostartEntry>> read_autostart_entry(const std::filesystem::path& entry);

// Writes the whole entry with this Exec line, without a disabled mark,
// through "<entry>.tmp" and a rename, creating the autostart folder.
IoResult<void> write_autostart_entry(const std::filesystem::path& entry, std::string_view exec_line);

// Removes the entry; a missing one is fine.
IoResult<void> remove_autostart_entry(const std::filesystem::path& entry);

// Removes the Hidden and X-GNOME-Autostart-enabled lines of the entry's
// [Desktop Entry] group, whatever their values, keeping every other line.
// Nothing is written when the file is missing or holds neither key.
IoResult<void> clear_autostart_disabled_mark(const std::filesystem::path& entry);

}  // namespace vellox::platform
