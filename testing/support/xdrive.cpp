// The X display for a test written outside C++ (the page's desktop suite):
//
//   xdrive DISPLAY shot PATH    the whole screen as a PNG file
//   xdrive DISPLAY click X Y    a left click at that point
//   xdrive DISPLAY find TITLE   exits 0 when a window has that title
//   xdrive DISPLAY close TITLE  what a title bar's close button sends it
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/support/xscreen.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: xdrive DISPLAY shot PATH | click X Y | find TITLE | close TITLE\n");
    return 2;
  }
  testsupport::XScreen screen(argv[1]);
  if (!screen.Open()) {
    std::fprintf(stderr, "xdrive: cannot open display %s\n", argv[1]);
    return 1;
  }
  std::string cmd = argv[2];
  if (cmd == "shot") return testsupport::XScreen::SavePNG(screen.Take(), argv[3]) ? 0 : 1;
  if (cmd == "click" && argc == 5) return screen.Click(std::atoi(argv[3]), std::atoi(argv[4])) ? 0 : 1;
  if (cmd == "find") return screen.Find(argv[3]) ? 0 : 1;
  if (cmd == "close") {
    unsigned long window = screen.Find(argv[3]);
    if (!window) return 1;
    screen.Close(window);
    return 0;
  }
  std::fprintf(stderr, "xdrive: unknown command %s\n", argv[2]);
  return 2;
}
