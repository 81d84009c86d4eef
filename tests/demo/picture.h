// The demo's test picture: four coloured quarters, and how a received picture is judged
// against it.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "screen-helper/src/backend/x11/testing/xvfb.h"

namespace velmora::demo {

using Rgb = helper::backend::testing::Rgb;

struct Quarter {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  Rgb colour;
};

// Top left, top right, bottom left, bottom right of a screen of that size.
std::array<Quarter, 4> Quarters(int width, int height);
// The four colours as "#rrggbb" joined by commas, in the order of Quarters.
std::string DrawnColours();
std::string Hex(Rgb colour);

// The mean colour of a rectangle of a picture.
using Sampler = std::function<Rgb(int x, int y, int width, int height)>;

struct Judgement {
  std::string found;  // the colours found, as DrawnColours writes them
  bool match = false;
};
// Samples the middle half of each quarter of a picture of that size; a colour matches when every
// channel lies within a tolerance that lossy video and JPEG keep to.
Judgement Judge(int width, int height, const Sampler& sample);

}  // namespace velmora::demo
