// The screen of the desktop shell's start, for bench/start.sh (through
// frontend/bench/start.ts):
//
//   start_bench watch DISPLAY SECONDS
//
// polls the display (a shot every 15 ms and the shot's own time) and prints
// "<unix ms> <share>" at once and each time its pixels change (share: the
// fraction of pixels that differ from the shot before). A line on standard
// input (or its end, or SECONDS passing) ends the watch: the screen then is
// taken as the settled one, and "first <unix ms>" is printed, the time of
// the earliest shot from which on every shot is within a hundredth of the
// pixels of the settled screen ("first -1" when none was kept).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/support/xscreen.h"

namespace {

constexpr double kSettled = 0.01;
// Shots are kept at half the size in each direction, and this many at most
// (a start changes the screen a few dozen times).
constexpr size_t kKept = 400;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each 2x2 block's sum of each channel: a change of any pixel changes its block.
std::vector<uint16_t> Half(const testsupport::XScreen::Shot& s) {
  const int w = s.width / 2, h = s.height / 2;
  std::vector<uint16_t> out(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h * 2; ++y) {
    for (int x = 0; x < w * 2; ++x) {
      const size_t from = (size_t(y) * size_t(s.width) + size_t(x)) * 3;
      const size_t to = (size_t(y / 2) * size_t(w) + size_t(x / 2)) * 3;
      for (int c = 0; c < 3; ++c) out[to + c] = uint16_t(out[to + c] + s.rgb[from + c]);
    }
  }
  return out;
}

double Share(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); i += 3) {
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) ++differ;
  }
  return double(differ) / double(a.size() / 3);
}

bool InputReady() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int Watch(const std::string& display, double seconds) {
  testsupport::XScreen screen(display);
  if (!screen.Open()) {
    std::fprintf(stderr, "start_bench: cannot open display %s\n", display.c_str());
    return 1;
  }
  struct Kept {
    int64_t at;
    std::vector<uint16_t> px;
  };
  std::vector<Kept> kept;
  std::vector<uint16_t> last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && !InputReady()) {
    // The time the shot began: a change is on screen no later than that.
    const int64_t at = NowMs();
    auto px = Half(screen.Take());
    // A pause between shots leaves the program's processes a core.
    usleep(15000);
    if (!last.empty() && px == last) continue;
    std::printf("%lld %.5f\n", static_cast<long long>(at), Share(px, last));
    std::fflush(stdout);
    last = px;
    if (kept.size() < kKept) kept.push_back({at, std::move(px)});
  }
  const auto settled = Half(screen.Take());
  int64_t first = -1;
  for (size_t i = kept.size(); i-- > 0 && Share(kept[i].px, settled) < kSettled;) first = kept[i].at;
  std::printf("first %lld\n", static_cast<long long>(first));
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
