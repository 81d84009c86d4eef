// velmora-demo-screen --display :N --size WxH: the console's picture for scripts/demo. It draws the
// test picture (four coloured quarters over a window that covers the screen), prints "drawn WxH
// COLOURS" once it is on the screen, and then one line "pointer X Y" for each move of the
// pointer that the display sees, until it is ended.
#include <cstdio>
#include <string>
#include <string_view>

#include "screen-helper/src/backend/x11/testing/xvfb.h"
#include "tests/demo/picture.h"

int main(int argc, char** argv) {
  using namespace velmora;
  namespace x11 = helper::backend::testing;
  std::string display;
  int width = 0;
  int height = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--display") display = argv[i + 1];
    if (std::string_view(argv[i]) == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }
  if (display.empty() || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: velmora-demo-screen --display :N --size WxH\n");
    return 2;
  }
  auto client = x11::XClient::Open(display);
  if (!client) {
    std::fprintf(stderr, "velmora-demo-screen: %s\n", client.error().Message().c_str());
    return 1;
  }
  (*client)->Watch();
  for (const demo::Quarter& q : demo::Quarters(width, height)) {
    (*client)->Fill(q.x, q.y, q.width, q.height, q.colour);
  }
  std::printf("drawn %dx%d %s\n", width, height, demo::DrawnColours().c_str());
  std::fflush(stdout);
  for (;;) {
    const auto event = (*client)->Next(std::chrono::hours(1));
    if (!event || event->kind != x11::SeenEvent::Kind::kMotion) continue;
    std::printf("pointer %d %d\n", event->x, event->y);
    std::fflush(stdout);
  }
}
