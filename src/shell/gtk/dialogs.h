#pragma once
// The helpers of the shell's file dialogs (the dialogs themselves are
// GtkHost's: open_dialog for the pages, pick_files and save_file for the
// core).
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace vellox::shell {

// A glob that matches an extension in any letter case ("zip" -> "*.[zZ][iI][pP]").
std::string extension_pattern(const std::string& ext);

// One named filter of those extensions, when there is a name or any.
void add_extension_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions);

}  // namespace vellox::shell
