/*
 * Brings the login entry in line with the configured mode, or switches it directly. The two sync
 * functions for start-up and for sticky changes work out the folder, the executable and the
 * command line, then hand over to sync_autostart_registration, which loads the mode, reads the
 * entry and removes, writes or keeps it. Errors travel up as results as far as those two callers,
 * which print them and return normally.
 */
#include "autostart/autostart.h"

#include <cstdio>
#include <utility>

#include "json/read.h"
#include "platform/autostart.h"
#include "storage/config.h"

namespace vellox::autostart {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool is_wanted(AutostartMode mode, bool stickies_wanted) {
  switch (mode) {
    case AutostartMode::On: return true;
    case AutostartMode::Off: return false;
    case AutostartMode::Stickies: return stickies_wanted;
  }
  return false;
}

// The entry goes first: a failure between the two steps then leaves no entry
// behind, only (at worst) a mark in a file that no longer exists.
AppResult<void> remove_entry_and_mark(const fs::path& entry) {
  VELLOX_TRY_MAP(platform::remove_autostart_entry(entry), app_error_from_io);
  VELLOX_TRY_MAP(platform::clear_autostart_disabled_mark(entry), app_error_from_io);
  return {};
}

// Without a config folder the entry would be a bare file name, taken
// relative to whatever the working folder is: refuse it.
AppResult<fs::path> entry_path(const AutostartNames& names) {
  // An empty folder is how autostart_registry_names passes on a failed lookup; joined with the
  // file name it would give just "vellox.desktop".
  if (names.folder.empty() || !names.folder.is_absolute())
    return err(AppError::of(ErrorCode::Io, std::string("자동 실행 폴더를 찾을 수 없습니다")));
  return names.entry();
}

}  // namespace

AutostartNames autostart_registry_names() {
  AutostartNames names;
  if (auto folder = platform::autostart_folder()) names.folder = *folder;
  return names;
}

Result<AutostartMode, std::string> parse_autostart_mode(const Json& value) {
  if (!value.is_string()) return err(json::invalid_type(value, "a string"));
  // The match is exact and case-sensitive: "On" ends in the unknown-variant error.
  const auto& s = value.get_ref<const std::string&>();
  if (s == "on") return AutostartMode::On;
  if (s == "stickies") return AutostartMode::Stickies;
  if (s == "off") return AutostartMode::Off;
  return err("unknown variant `" + s + "`, expected one of `on`, `stickies`, `off`");
}

IoResult<std::string> autostart_command_for_running_executable() {
  auto exe = VELLOX_TRY(platform::executable_path());
  return platform::autostart_exec_line(exe, kAutostartArgument);
}

AppResult<void> sync_autostart_registration(const fs::path& app_data_dir, const AutostartNames& names,
                                            const std::string& command, bool stickies_wanted) {
  auto where = VELLOX_TRY(entry_path(names));
  const fs::path& entry = where;
  const AutostartMode mode = storage::load_config(app_data_dir).config.autostart;

  auto current = VELLOX_TRY_MAP(platform::read_autostart_entry(entry), app_error_from_io);

  // This comes before the mode is looked at: with mode On, the branch below could otherwise keep
  // or rewrite an entry the user had switched off.
  if (current && current->disabled) {
    // The user switched the entry off in the desktop's settings: honour it
    // until a mode is chosen again.
    if (auto r = remove_entry_and_mark(entry); !r) return r;
    if (mode != AutostartMode::Off) {
      auto updated = storage::update_app_config(app_data_dir, [](storage::AppConfig& c) {
        // Tests the configuration handed to the update, not the mode loaded earlier, which may be
        // out of date by now.
        if (c.autostart == AutostartMode::Off) return false;
        c.autostart = AutostartMode::Off;
        return true;
      });
      if (!updated) return err(app_error_from_io(updated.error()));
    }
    return {};
  }

  if (is_wanted(mode, stickies_wanted)) {
    // The whole line is compared, so an executable that now runs from another path gets its entry
    // rewritten.
    if (current && current->exec == command) return {};
    VELLOX_TRY_MAP(platform::write_autostart_entry(entry, command), app_error_from_io);
    return {};
  }
  return remove_entry_and_mark(entry);
}

AppResult<void> apply_autostart_mode(const AutostartNames& names, const std::string& command, bool wanted) {
  auto where = VELLOX_TRY(entry_path(names));
  const fs::path& entry = where;
  if (!wanted) return remove_entry_and_mark(entry);
  // A mark left in place would make the next sync_autostart_registration take the entry for
  // switched off, remove it and set the mode to Off.
  VELLOX_TRY_MAP(platform::clear_autostart_disabled_mark(entry), app_error_from_io);
  VELLOX_TRY_MAP(platform::write_autostart_entry(entry, command), app_error_from_io);
  return {};
}

void sync_autostart_at_start(const std::function<bool(const fs::path&)>& stickies_present) {
  auto folder = storage::app_data_dir();
  if (!folder) return;
  auto exe = platform::executable_path();
  if (!exe) return;
  const char* prefix = "[자동 실행] 등록을 설정과 맞추지 못했습니다: ";
  auto command = platform::autostart_exec_line(*exe, kAutostartArgument);
  if (!command) {
    print_line(prefix + app_error_diagnostic(app_error_from_io(command.error())));
    return;
  }
  // Asked in every mode, though is_wanted uses the answer only for Stickies.
  const bool has_stickies = stickies_present(*folder);
  auto synced = sync_autostart_registration(*folder, autostart_registry_names(), *command, has_stickies);
  if (!synced) print_line(prefix + app_error_diagnostic(synced.error()));
}

void sync_autostart_for_stickies(bool stickies_present) {
  auto folder = storage::app_data_dir();
  if (!folder) return;
  auto exe = platform::executable_path();
  if (!exe) return;
  // In the other modes the notes have no say, so the entry is not even read. In Stickies, losing
  // the last note passes false here, and the entry is removed; a first note passes true, and it is
  // written.
  if (storage::load_config(*folder).config.autostart != AutostartMode::Stickies) return;
  const char* prefix = "[자동 실행] 스티커에 맞춰 등록을 바꾸지 못했습니다: ";
  auto command = platform::autostart_exec_line(*exe, kAutostartArgument);
  if (!command) {
    print_line(prefix + app_error_diagnostic(app_error_from_io(command.error())));
    return;
  }
  auto synced = sync_autostart_registration(*folder, autostart_registry_names(), *command, stickies_present);
  if (!synced) print_line(prefix + app_error_diagnostic(synced.error()));
}

}  // namespace vellox::autostart
