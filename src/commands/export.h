#pragma once
// A memo as HTML for the page's print view (print_memo_body) and as a
// self-contained HTML file in a place the user picks (export_memo_html).
#include <filesystem>
#include <string>
#include <string_view>

#include "dispatch/command_table.h"
#include "storage/connected.h"

namespace vellox {

void register_export_commands(CommandTable& table);

// The save dialog of the export, suggesting default_name.
SaveDialogOptions export_dialog_options(const std::string& owner, const std::string& default_name);

// Builds the document of the memo and writes it to target (an .html or .htm
// file); answers the target's file name.
AppResult<std::string> write_memo_html_document(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                                const std::filesystem::path& target);

}  // namespace vellox
