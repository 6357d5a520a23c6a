#pragma once
// Start at login. The configuration's `autostart` mode is the source of
// truth; the autostart entry ($XDG_CONFIG_HOME/autostart/vellox.desktop) is
// derived from it: mode On always wants the entry, Off never, Stickies only
// while the connected storage has sticky notes whose memos still exist. The
// one change that flows the other way: when the user switched the entry off
// in the desktop's start-up settings (the entry's "disabled" mark), the mode
// becomes Off and the entry goes.
#include <filesystem>
#include <functional>
#include <string>

#include "error.h"
#include "storage/config.h"

namespace vellox::autostart {

using storage::AutostartMode;

// Where the entry lives.
struct AutostartNames {
  std::filesystem::path folder;  // $XDG_CONFIG_HOME/autostart
  std::string file_name = "vellox.desktop";
  std::filesystem::path entry() const { return folder / file_name; }
};

// The argument a login start passes: the main window stays hidden.
inline constexpr const char* kAutostartArgument = "--autostart";

// The names for the current user. With no resolvable config folder the
// folder is empty, and every operation on the entry fails.
AutostartNames autostart_registry_names();

// "on", "stickies" or "off" as a JSON string. Another string: "unknown
// variant `X`, expected one of `on`, `stickies`, `off`"; another JSON type:
// an invalid-type text.
Result<AutostartMode, std::string> parse_autostart_mode(const Json& value);

// The Exec line for the running executable: "\"<exe>\" --autostart".
IoResult<std::string> autostart_command_for_running_executable();

// Makes the entry match the configuration (see the file comment). `command`
// is the Exec line; `stickies_wanted` stands in for mode Stickies.
//   disabled mark present   -> entry removed; mode becomes Off (written only
//                              when it was not Off already)
//   wanted                  -> entry written unless its Exec already is
//                              exactly `command`; nothing else touched
//   not wanted              -> entry removed
// The first failing step ends it with its converted error.
AppResult<void> sync_autostart_registration(const std::filesystem::path& app_data_dir, const AutostartNames& names,
                                            const std::string& command, bool stickies_wanted);

// The switch that set_autostart makes at once, without looking at what is
// there: wanted -> the disabled mark is cleared, then the entry written;
// else the entry removed (which takes any mark with it).
AppResult<void> apply_autostart_mode(const AutostartNames& names, const std::string& command, bool wanted);

// The start-up synchronisation: nothing without an application data folder
// or an executable path; a failure is one line on standard error
// ("[자동 실행] 등록을 설정과 맞추지 못했습니다: ..."), never an error of the start.
// stickies_present(app_data_dir) tells whether the connected storage has
// sticky notes (the sticky list lives above this module).
void sync_autostart_at_start(const std::function<bool(const std::filesystem::path&)>& stickies_present);

// After the sticky list of the connected storage changed: in mode Stickies
// only, brings the entry in line with `stickies_present`. Reports failures on
// standard error itself.
void sync_autostart_for_stickies(bool stickies_present);

}  // namespace vellox::autostart
