#include "shell/gtk/icon.h"

namespace vellox::shell {

namespace {
#include "shell/gtk/app_icon.inc"
}  // namespace

GdkPixbuf* app_icon_pixbuf() {
  // The pixels are static, so the pixbuf needs no copy of them.
  return gdk_pixbuf_new_from_data(kAppIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
}

}  // namespace vellox::shell
