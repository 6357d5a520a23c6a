#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vellox::shell {

// The application icon (32 x 32, with alpha), a new reference each call.
GdkPixbuf* app_icon_pixbuf();

}  // namespace vellox::shell
