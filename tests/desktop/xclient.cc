// What a window manager or a test needs from a top-level window, by its title:
//   xclient close NAME   ask it to close, as a title-bar button would
//   xclient state NAME   print "viewable", "unmapped" or "absent"
//   xclient ping         exit 0 once the display answers
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

::Window find(Display* d, ::Window parent, const std::string& name) {
  ::Window root, up, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, parent, &root, &up, &kids, &n)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(d, kids[i], &title) && title) {
      if (name == title) found = kids[i];
      XFree(title);
    }
    if (!found) found = find(d, kids[i], name);
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "ping") return 0;
  if (argc < 3) return 2;
  ::Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (cmd == "state") {
    if (!w) {
      std::puts("absent");
      return 0;
    }
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::puts(a.map_state == IsViewable ? "viewable" : "unmapped");
    return 0;
  }
  if (cmd == "close") {
    if (!w) return 3;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  return 2;
}
