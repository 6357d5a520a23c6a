#pragma once
// The window and shell commands: the editor's unsaved state, closing and
// hiding the main window, a lost storage, the end of the session, the
// start-up time, opening a storage folder or a web address on the desktop,
// and the application's version.
#include <string>
#include <string_view>

#include "dispatch/command_table.h"

namespace vellox {

void register_window_commands(CommandTable& table);

// Hands a local path (absolute) or an address to the desktop, which opens
// it with the user's default application. Never starts a process itself.
// Failure: Other "기본 앱으로 열지 못함 (...)" with the desktop's text.
IoResult<void> open_with_default_app(Host& host, const std::string& path_or_address);

// "file://" and the path with every byte outside the unreserved characters
// and "/" percent-encoded.
std::string file_uri_from_path(std::string_view absolute_path);

// The rules an address must pass before it is handed to the desktop: http or
// https (either in any letter case), a host part, at most 2,048 bytes, and
// no control character, white space or double quote anywhere.
bool is_openable_web_url(std::string_view url);

}  // namespace vellox
