#include "tests/demo/picture.h"

#include <fmt/format.h>

#include <cstdlib>

namespace velmora::demo {
namespace {

// Away from the ends of each channel, so limited-range video keeps them apart.
constexpr std::array<Rgb, 4> kColours = {Rgb{224, 48, 48}, Rgb{48, 192, 80}, Rgb{48, 80, 224},
                                         Rgb{240, 208, 64}};
constexpr int kTolerance = 48;

bool Near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
         std::abs(a.b - b.b) <= kTolerance;
}

}  // namespace

std::array<Quarter, 4> Quarters(int width, int height) {
  const int w = width / 2;
  const int h = height / 2;
  return {Quarter{0, 0, w, h, kColours[0]}, Quarter{w, 0, width - w, h, kColours[1]},
          Quarter{0, h, w, height - h, kColours[2]},
          Quarter{w, h, width - w, height - h, kColours[3]}};
}

std::string Hex(Rgb colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b);
}

std::string DrawnColours() {
  std::string out;
  for (const Rgb& c : kColours) out += (out.empty() ? "" : ",") + Hex(c);
  return out;
}

Judgement Judge(int width, int height, const Sampler& sample) {
  Judgement judgement{{}, true};
  for (const Quarter& q : Quarters(width, height)) {
    const Rgb found = sample(q.x + q.width / 4, q.y + q.height / 4, q.width / 2, q.height / 2);
    judgement.found += (judgement.found.empty() ? "" : ",") + Hex(found);
    judgement.match = judgement.match && Near(found, q.colour);
  }
  return judgement;
}

}  // namespace velmora::demo
