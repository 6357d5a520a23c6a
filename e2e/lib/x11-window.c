// The test display has no window manager; this small X client does for the
// tests what one would do or show.
//
//   x11-window close <pid> <title>
//     Asks the window to close the way a window manager does when its close
//     button is clicked: a WM_PROTOCOLS client message carrying
//     WM_DELETE_WINDOW. The toolkit turns it into the window's ordinary close
//     request (GTK's "delete-event"), which the application may refuse.
//     WebDriver's "close window" does not go this way.
//   x11-window describe <pid> <title>
//     Prints, for each such window, one line of JSON: its place and size on
//     the screen and what it asks of a window manager: {"x", "y", "width",
//     "height", "decorated", "skipTaskbar", "above"}.
//
// The windows are the top-level windows on screen (mapped) of that process
// with that title; for close, the one that takes WM_DELETE_WINDOW (a user
// can only click the close button of a window that is shown; the tray's
// fallback icon is such a window too, but never mapped without a tray to
// embed it). Exit status 0 when done, 2 when no such window (or, for close,
// more than one) was found, 1 on other failures.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A property's items when it has that type (AnyPropertyType: any) and item
// size; NULL otherwise. The caller frees them with XFree.
static unsigned char* property(Display* display, Window window, Atom name, Atom type, long length, int format,
                               unsigned long* count) {
  Atom actual = None;
  int actual_format = 0;
  unsigned long after = 0;
  unsigned char* data = NULL;
  *count = 0;
  if (XGetWindowProperty(display, window, name, 0, length, False, type, &actual, &actual_format, count, &after,
                         &data) != Success)
    return NULL;
  if (data && (type == AnyPropertyType || actual == type) && actual_format == format) return data;
  if (data) XFree(data);
  *count = 0;
  return NULL;
}

static unsigned long window_pid(Display* display, Window window, Atom pid_atom) {
  unsigned long count = 0;
  unsigned char* data = property(display, window, pid_atom, XA_CARDINAL, 1, 32, &count);
  const unsigned long pid = data && count == 1 ? ((unsigned long*)data)[0] : 0;
  if (data) XFree(data);
  return pid;
}

// The title as GTK sets it: _NET_WM_NAME in UTF-8, else WM_NAME.
static int has_title(Display* display, Window window, const char* title, Atom name_atom, Atom utf8_atom) {
  unsigned long count = 0;
  unsigned char* data = property(display, window, name_atom, utf8_atom, 1024, 8, &count);
  int same = 0;
  if (data) {
    same = count == strlen(title) && memcmp(data, title, count) == 0;
    XFree(data);
    return same;
  }
  char* name = NULL;
  if (XFetchName(display, window, &name) && name) {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

static int on_screen(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

static int takes_delete(Display* display, Window window, Atom delete_atom) {
  Atom* protocols = NULL;
  int count = 0;
  int found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i)
      if (protocols[i] == delete_atom) found = 1;
    XFree(protocols);
  }
  return found;
}

// Whether the window asks to be drawn with a frame: _MOTIF_WM_HINTS with the
// decorations flag and no decorations is how GTK asks for none.
static int decorated(Display* display, Window window) {
  unsigned long count = 0;
  unsigned char* data =
      property(display, window, XInternAtom(display, "_MOTIF_WM_HINTS", False), AnyPropertyType, 5, 32, &count);
  int framed = 1;
  if (data && count >= 3) {
    const unsigned long* hints = (const unsigned long*)data;
    if ((hints[0] & 2) && hints[2] == 0) framed = 0;
  }
  if (data) XFree(data);
  return framed;
}

static int has_state(Display* display, Window window, const char* name) {
  const Atom wanted = XInternAtom(display, name, False);
  unsigned long count = 0;
  unsigned char* data =
      property(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 64, 32, &count);
  int found = 0;
  for (unsigned long i = 0; data && i < count; ++i)
    if (((Atom*)data)[i] == wanted) found = 1;
  if (data) XFree(data);
  return found;
}

static void describe(Display* display, Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  printf("{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"decorated\":%s,\"skipTaskbar\":%s,\"above\":%s}\n", x, y,
         attributes.width, attributes.height, decorated(display, window) ? "true" : "false",
         has_state(display, window, "_NET_WM_STATE_SKIP_TASKBAR") ? "true" : "false",
         has_state(display, window, "_NET_WM_STATE_ABOVE") ? "true" : "false");
}

// A window of another client can be destroyed between the listing of the
// top-level windows and a look at it; Xlib's own handler would end the
// program for that. A window gone meanwhile is simply not among them (its
// property reads fail and read as absent); any other error still ends it.
static int ignore_windows_gone(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  fprintf(stderr, "x11-window: X error: %s (request %d)\n", text, error->request_code);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "close") != 0 && strcmp(argv[1], "describe") != 0)) {
    fprintf(stderr, "usage: %s close|describe <pid> <title>\n", argv[0]);
    return 1;
  }
  const int closing = strcmp(argv[1], "close") == 0;
  const unsigned long pid = strtoul(argv[2], NULL, 10);
  const char* title = argv[3];

  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x11-window: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_windows_gone);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8_atom = XInternAtom(display, "UTF8_STRING", False);
  const Atom protocols_atom = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // Without a window manager nothing reparents the top-level windows: they
  // are the root window's children.
  Window root = 0, parent = 0, *children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    fprintf(stderr, "x11-window: cannot list the windows\n");
    XCloseDisplay(display);
    return 1;
  }
  Window target = 0;
  int matches = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const Window w = children[i];
    if (window_pid(display, w, pid_atom) != pid) continue;
    if (!on_screen(display, w)) continue;
    if (!has_title(display, w, title, name_atom, utf8_atom)) continue;
    if (!closing) {
      describe(display, w);
      ++matches;
      continue;
    }
    if (!takes_delete(display, w, delete_atom)) continue;
    target = w;
    ++matches;
  }
  if (children) XFree(children);
  if (!closing) {
    XCloseDisplay(display);
    return matches > 0 ? 0 : 2;
  }
  if (matches != 1) {
    fprintf(stderr, "x11-window: %d windows on screen of process %lu titled \"%s\" take WM_DELETE_WINDOW\n", matches,
            pid, title);
    XCloseDisplay(display);
    return 2;
  }

  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = protocols_atom;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)delete_atom;
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, target, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  if (!sent) {
    fprintf(stderr, "x11-window: the message could not be sent\n");
    return 1;
  }
  return 0;
}
