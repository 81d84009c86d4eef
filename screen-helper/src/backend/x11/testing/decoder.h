// A real H.264 decoder (libavcodec) for tests: what a viewer would see of our stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"

namespace velmora::helper::backend::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // 4:2:0 planes, packed
  int profile = 0;                    // profile_idc of the stream
  int level = 0;

  // The mean colour of a rectangle, back to RGB by BT.601 with limited range.
  Rgb Mean(int x, int y, int w, int h) const;
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the pictures it completes (none while it waits for a key picture).
  base::Result<std::vector<DecodedPicture>> Decode(std::span<const std::uint8_t> access_unit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Peak signal-to-noise ratio of the luma planes of two NV12/I420 pictures of one size.
double LumaPsnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velmora::helper::backend::testing
