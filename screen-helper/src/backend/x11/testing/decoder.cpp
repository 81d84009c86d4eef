#include "screen-helper/src/backend/x11/testing/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>

namespace velmora::helper::backend::testing {

struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  state_->context->thread_count = 1;
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

base::Result<std::vector<DecodedPicture>> H264Decoder::Decode(
    std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> padded(access_unit.begin(), access_unit.end());
  padded.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(access_unit.size());
  if (const int sent = avcodec_send_packet(state_->context, state_->packet); sent < 0) {
    return base::Fail("avcodec_send_packet: {}", sent);
  }
  std::vector<DecodedPicture> pictures;
  while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
    const AVFrame* frame = state_->frame;
    DecodedPicture picture{
        frame->width,          frame->height, {}, {}, {}, state_->context->profile & 0xFF,
        state_->context->level};
    auto copy_plane = [&](int plane, int w, int h, std::vector<std::uint8_t>& out) {
      out.resize(static_cast<std::size_t>(w) * h);
      for (int row = 0; row < h; ++row) {
        std::copy_n(frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane],
                    w, out.data() + static_cast<std::ptrdiff_t>(row) * w);
      }
    };
    copy_plane(0, frame->width, frame->height, picture.y);
    copy_plane(1, frame->width / 2, frame->height / 2, picture.u);
    copy_plane(2, frame->width / 2, frame->height / 2, picture.v);
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

Rgb DecodedPicture::Mean(int x, int y0, int w, int h) const {
  double sum_y = 0;
  double sum_u = 0;
  double sum_v = 0;
  for (int row = y0; row < y0 + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      sum_y += y[static_cast<std::size_t>(row) * width + col];
      sum_u += u[static_cast<std::size_t>(row / 2) * (width / 2) + col / 2];
      sum_v += v[static_cast<std::size_t>(row / 2) * (width / 2) + col / 2];
    }
  }
  const double n = static_cast<double>(w) * h;
  const double luma = 1.164 * (sum_y / n - 16);
  const double cb = sum_u / n - 128;
  const double cr = sum_v / n - 128;
  auto clamp = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  return {clamp(luma + 1.596 * cr), clamp(luma - 0.392 * cb - 0.813 * cr),
          clamp(luma + 2.017 * cb)};
}

double LumaPsnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double squared = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    squared += d * d;
  }
  if (squared == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / squared);
}

}  // namespace velmora::helper::backend::testing
