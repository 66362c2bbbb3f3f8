// An X display as a user sees it, for the desktop window tests: its pixels,
// the close button of a window's title bar, and the pointer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace testsupport {

class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool Open() const { return dpy_ != nullptr; }

  // A window with this title, or 0.
  unsigned long Find(const std::string& title);
  // What a window manager's close button sends (WM_DELETE_WINDOW).
  void Close(unsigned long window);
  // A click of the left button at a point of the screen, through the
  // server's test extension: the same events a real pointer makes.
  bool Click(int x, int y);

  struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
  };
  // The whole screen.
  Shot Take();
  static bool SavePNG(const Shot& shot, const std::string& path);

 private:
  unsigned long Find(unsigned long window, const std::string& title);
  Display* dpy_;
};

}  // namespace testsupport
