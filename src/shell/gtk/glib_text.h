#pragma once
// Text that GLib hands over, as the core takes it.
#include <glib.h>

#include <string>

#include "error.h"

namespace vellox::shell {

// A file name from GLib as UTF-8 text (its own encoding converted, bytes
// that are not text replaced); empty for none.
inline std::string filename_text(const char* filename) {
  if (!filename) return {};
  g_autofree gchar* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr);
  return utf8 ? std::string(utf8) : sanitize_utf8(filename);
}

}  // namespace vellox::shell
