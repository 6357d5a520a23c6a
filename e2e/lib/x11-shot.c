// What the test display shows of a part of the screen, as a PNG on standard
// output:
//
//   x11-shot <x> <y> <width> <height>
//
// The pages draw without composited layers, and WebKitWebDriver's own
// screenshot then answers only the first time a page asks; this is what a
// person would see of the window, read from the X server. The test display
// has no window manager to keep a window above the others, so a top-level
// window that fills exactly that part is raised first (a window of the
// same app can lie over it). A part that reaches past the screen is cut to
// it. Exit status 0 when done, 2 on bad arguments, 1 on other failures.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <stdio.h>
#include <stdlib.h>

// Raises the one mapped top-level window that fills that part of the
// screen, if there is one. A window can be destroyed between the listing
// and the look at it (a dialog closing, an app quitting): its errors are
// let pass, and it counts as not there.
static void raise_window_at(Display* display, int x, int y, int width, int height) {
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk_display);
  Window root_return = 0, parent = 0, *children = NULL, found = 0;
  unsigned int count = 0;
  int matches = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) count = 0;
  for (unsigned int i = 0; i < count; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.x == x && a.y == y && a.width == width && a.height == height) found = children[i], matches++;
  }
  if (children) XFree(children);
  if (matches == 1) XRaiseWindow(display, found);
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (matches != 1) return;
  // Let the app draw what the raise uncovered.
  g_usleep(100 * 1000);
}

static int number(const char* text, int* out) {
  char* end = NULL;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < -100000 || value > 100000) return 0;
  *out = (int)value;
  return 1;
}

int main(int argc, char** argv) {
  int x = 0, y = 0, width = 0, height = 0;
  if (argc != 5 || !number(argv[1], &x) || !number(argv[2], &y) || !number(argv[3], &width) ||
      !number(argv[4], &height) || width <= 0 || height <= 0) {
    fprintf(stderr, "usage: x11-shot <x> <y> <width> <height>\n");
    return 2;
  }
  if (!gdk_init_check(NULL, NULL)) {
    fprintf(stderr, "x11-shot: no display\n");
    return 1;
  }
  raise_window_at(gdk_x11_get_default_xdisplay(), x, y, width, height);
  GdkWindow* root = gdk_get_default_root_window();
  const int screen_width = gdk_window_get_width(root), screen_height = gdk_window_get_height(root);
  if (x < 0) width += x, x = 0;
  if (y < 0) height += y, y = 0;
  if (x + width > screen_width) width = screen_width - x;
  if (y + height > screen_height) height = screen_height - y;
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "x11-shot: the part lies off the screen\n");
    return 1;
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (!shot) {
    fprintf(stderr, "x11-shot: the screen could not be read\n");
    return 1;
  }
  gchar* png = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!gdk_pixbuf_save_to_buffer(shot, &png, &length, "png", &error, NULL)) {
    fprintf(stderr, "x11-shot: %s\n", error ? error->message : "the picture could not be written");
    return 1;
  }
  const int written = fwrite(png, 1, length, stdout) == length && fflush(stdout) == 0;
  g_free(png);
  g_object_unref(shot);
  return written ? 0 : 1;
}
