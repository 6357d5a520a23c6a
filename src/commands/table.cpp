/*
 * Builds the program's command table by handing one empty table to each command area in turn and
 * returning it once all have registered. No handler runs here.
 */
#include "commands/table.h"

#include "commands/backup.h"
#include "commands/config.h"
#include "commands/export.h"
#include "commands/folder.h"
#include "commands/images.h"
#include "commands/memo.h"
#include "commands/relocate.h"
#include "commands/restore.h"
#include "commands/search.h"
#include "commands/storage.h"
#include "commands/sticky.h"
#include "commands/trash.h"
#include "commands/tree.h"
#include "commands/watch.h"
#include "commands/window.h"

namespace vellox {

// Each register function takes the same table by reference, and the finished table is returned by
// value to the caller. A new area needs its call here, or its commands stay out of the table.
CommandTable build_command_table() {
  CommandTable table;
  // One line per command area.
  register_window_commands(table);
  register_storage_commands(table);
  register_folder_commands(table);
  register_config_commands(table);
  register_tree_commands(table);
  register_memo_commands(table);
  register_trash_commands(table);
  register_image_commands(table);
  register_export_commands(table);
  register_sticky_commands(table);
  register_search_commands(table);
  register_watch_commands(table);
  register_backup_commands(table);
  register_restore_commands(table);
  register_relocate_commands(table);
  return table;
}

}  // namespace vellox
