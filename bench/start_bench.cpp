// The screen of the desktop shell's start, for bench/start.sh (through
// frontend/bench/start.ts):
//
//   start_bench watch DISPLAY SECONDS   prints "<unix ms> <hash>" at once and
//                                       each time the display's pixels
//                                       change, polling as fast as the X
//                                       server answers, for SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/xscreen.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Watch(const std::string& display, double seconds) {
  testsupport::XScreen screen(display);
  if (!screen.Open()) {
    std::fprintf(stderr, "start_bench: cannot open display %s\n", display.c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t last = 0;
  bool first = true;
  while (std::chrono::steady_clock::now() < end) {
    // The time the shot began: a change is on screen no later than that.
    const int64_t at = NowMs();
    auto shot = screen.Take();
    size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(shot.rgb.data()), shot.rgb.size()));
    if (first || h != last) {
      std::printf("%lld %zx\n", static_cast<long long>(at), h);
      std::fflush(stdout);
    }
    first = false;
    last = h;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    // The runner starts every benchmark binary; this one is a helper of
    // bench/start.sh.
    std::printf("run by bench/start.sh\n");
    return 0;
  }
  if (a.size() == 3 && a[0] == "watch") return Watch(a[1], std::atof(a[2].c_str()));
  std::fprintf(stderr, "usage: start_bench watch DISPLAY SECONDS\n");
  return 2;
}
