#pragma once
// The legacy code page of memo files written by Korean Windows programs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox::platform {

// The code page that legacy files are read in (Korean Windows, "ANSI").
inline constexpr std::uint32_t kAnsiCodePage = 949;

// Decodes code page 949 bytes strictly into UTF-8. Any byte or sequence that
// has no mapping (an invalid lead or trail byte, a cut-off double-byte
// character) gives nothing; nothing is replaced or guessed.
std::optional<std::string> ansi_decode(std::string_view bytes);

}  // namespace vellox::platform
