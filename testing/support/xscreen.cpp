#include "testing/support/xscreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace testsupport {

namespace {

// The program makes and drops short-lived windows while the tree is walked:
// a window gone between listing and reading it fails that request, which
// Xlib's default handler answers by ending the process. The walk skips it.
// The handler is the process's: one screen is open at a time in a test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
XErrorHandler previous = nullptr;

}  // namespace

XScreen::XScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_) previous = XSetErrorHandler(IgnoreXError);
}

XScreen::~XScreen() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  XSetErrorHandler(previous);
}

unsigned long XScreen::Find(const std::string& title) { return Find(DefaultRootWindow(dpy_), title); }

unsigned long XScreen::Find(unsigned long w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(dpy_, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  unsigned long found = 0;
  if (XQueryTree(dpy_, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = Find(kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

void XScreen::Close(unsigned long w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XFlush(dpy_);
}

bool XScreen::Click(int x, int y) {
  int event, error, major, minor;
  if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) return false;
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
  return true;
}

XScreen::Shot XScreen::Take() {
  Window root = DefaultRootWindow(dpy_);
  XWindowAttributes a;
  XGetWindowAttributes(dpy_, root, &a);
  XImage* img = XGetImage(dpy_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return {};
  Shot s{a.width, a.height, {}};
  s.rgb.reserve(size_t(a.width) * size_t(a.height) * 3);
  // A 24-bit TrueColor screen: 8 bits per channel in the masks' places.
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      s.rgb.push_back(uint8_t((px & img->red_mask) >> 16));
      s.rgb.push_back(uint8_t((px & img->green_mask) >> 8));
      s.rgb.push_back(uint8_t(px & img->blue_mask));
    }
  }
  XDestroyImage(img);
  return s;
}

bool XScreen::SavePNG(const Shot& s, const std::string& path) {
  if (s.rgb.empty()) return false;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(s.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height,
                                           s.width * 3, nullptr, nullptr);
  bool ok = pb && gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  if (pb) g_object_unref(pb);
  return ok;
}

}  // namespace testsupport
