#pragma once
// The shell's file dialogs and the opening of a file with the desktop's
// application for a type.
#include <string>

namespace vellox::shell {

// A glob that matches an extension in any letter case ("zip" -> "*.[zZ][iI][pP]").
std::string extension_pattern(const std::string& ext);

}  // namespace vellox::shell
