#pragma once
// The image commands: picking image files in the desktop's open dialog, so
// that only a file the user chose there can later be imported by its path.
#include <string>
#include <vector>

#include "dispatch/command_table.h"

namespace vellox {

void register_image_commands(CommandTable& table);

// The open dialog of the picker: several files, one filter "이미지" of the
// image kinds the editor can show, owned by the window that asked.
FileDialogOptions image_dialog_options(const std::string& owner);

}  // namespace vellox
