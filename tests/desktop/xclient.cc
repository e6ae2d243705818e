// What a window manager or a test needs from a top-level window, by its title:
//   xclient close NAME   ask it to close, as a title-bar button would
//   xclient state NAME   print "viewable", "unmapped" or "absent"
//   xclient ping         exit 0 once the display answers
//   xclient geometry NAME             print "WIDTHxHEIGHT+X+Y"
//   xclient drag X1 Y1 X2 Y2          press the left button at one screen point,
//                                     move to the other, release
//   xclient await-iconify NAME SECS   print "ready", then exit 0 once the window
//                                     asks a window manager to minimise it, 1
//                                     when it has not within SECS
//   xclient key NAME KEYS             give the window the keyboard focus and
//                                     type KEYS, e.g. "Escape" or "alt+k"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The title as UTF-8: _NET_WM_NAME where the toolkit set it (a title outside
// Latin-1 is only there), else WM_NAME.
std::string titleOf(Display* d, ::Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    out = title;
    XFree(title);
  }
  return out;
}

::Window find(Display* d, ::Window parent, const std::string& name) {
  ::Window root, up, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, parent, &root, &up, &kids, &n)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (titleOf(d, kids[i]) == name) found = kids[i];
    if (!found) found = find(d, kids[i], name);
  }
  if (kids) XFree(kids);
  return found;
}

// Moves the pointer in small steps, as a hand would: a drag that jumps may be
// taken for a click.
void move(Display* d, int fromX, int fromY, int toX, int toY) {
  for (int i = 1; i <= 10; ++i) {
    XTestFakeMotionEvent(d, -1, fromX + (toX - fromX) * i / 10, fromY + (toY - fromY) * i / 10, CurrentTime);
    XFlush(d);
    usleep(20000);
  }
}

int awaitIconify(Display* d, ::Window w, int seconds) {
  const Atom change = XInternAtom(d, "WM_CHANGE_STATE", False);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  std::puts("ready");
  std::fflush(stdout);
  const time_t end = time(nullptr) + seconds;
  while (time(nullptr) < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == change && e.xclient.window == w &&
          e.xclient.data.l[0] == IconicState)
        return 0;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "ping") return 0;
  if (cmd == "drag") {
    if (argc < 6) return 2;
    const int x1 = std::atoi(argv[2]), y1 = std::atoi(argv[3]), x2 = std::atoi(argv[4]), y2 = std::atoi(argv[5]);
    XTestFakeMotionEvent(d, -1, x1, y1, CurrentTime);
    XFlush(d);
    usleep(100000);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    usleep(100000);
    move(d, x1, y1, x2, y2);
    usleep(100000);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return 0;
  }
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
  if (cmd == "geometry") {
    if (!w) return 3;
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    std::printf("%dx%d+%d+%d\n", a.width, a.height, x, y);
    return 0;
  }
  if (cmd == "await-iconify") {
    if (!w || argc < 4) return 3;
    return awaitIconify(d, w, std::atoi(argv[3]));
  }
  if (cmd == "key") {
    if (!w || argc < 4) return 3;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    usleep(200000);  // the toolkit takes the focus before the keys arrive
    std::string keys = argv[3];
    std::vector<KeyCode> held;
    for (std::size_t plus; (plus = keys.find('+')) != std::string::npos; keys.erase(0, plus + 1)) {
      const std::string mod = keys.substr(0, plus);
      const KeySym sym = XStringToKeysym(mod == "alt" ? "Alt_L" : mod == "ctrl" ? "Control_L" : "Shift_L");
      held.push_back(XKeysymToKeycode(d, sym));
    }
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(keys.c_str()));
    if (!key) return 3;
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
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
