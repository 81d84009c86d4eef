// The encoder on Linux: libx264, ultrafast, tuned for zero latency (no B-frames, no lookahead,
// one picture in, its access unit out), sliced threads at most.
#include <stdint.h>  // x264.h wants it first
#include <x264.h>

#include <algorithm>
#include <climits>

#include "screen-helper/src/backend/x11/h264_encoder.h"

namespace velmora::helper::backend {

class H264Encoder::Codec {
 public:
  Codec(x264_t* encoder, x264_param_t param) : encoder_(encoder), param_(param) {}
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() { x264_encoder_close(encoder_); }

  x264_t* encoder() { return encoder_; }
  x264_param_t& param() { return param_; }

 private:
  x264_t* encoder_;
  x264_param_t param_;
};

namespace {

void SetRate(x264_param_t& param, std::uint32_t kbps) {
  const int kbit = static_cast<int>(std::min<std::uint32_t>(BitsPerSecond(kbps) / 1000, INT_MAX));
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kbit;
  // At most the mean rate over any second, so that a burst of change cannot flood the link.
  param.rc.i_vbv_max_bitrate = kbit;
  param.rc.i_vbv_buffer_size = kbit;
}

}  // namespace

base::Result<H264Encoder> H264Encoder::Create(const CodecProfile& profile, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t fps,
                                              std::uint32_t bitrate_kbps, EncoderTuning tuning) {
  fps = std::max<std::uint32_t>(fps, 1);
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    return base::Fail("x264 preset: refused");
  }
  param.i_log_level = X264_LOG_NONE;
  param.i_threads = std::max(tuning.threads, 1);
  param.b_sliced_threads = 1;
  param.i_lookahead_threads = 1;
  param.i_width = static_cast<int>(width);
  param.i_height = static_cast<int>(height);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = fps;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1'000'000;
  param.b_vfr_input = 0;
  param.i_keyint_max = static_cast<int>(std::min<std::uint32_t>(2 * fps, INT_MAX));
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.vui.b_fullrange = 0;
  param.vui.i_colmatrix = 6;  // BT.601, as the converter writes it
  SetRate(param, bitrate_kbps);

  const bool high = profile.profile_idc == 100;
  // x264 names the profile by the tools in use: High needs the 8x8 transform to say so.
  if (high) param.analyse.b_transform_8x8 = 1;
  if (x264_param_apply_profile(&param, high ? "high" : "baseline") < 0) {
    return base::Fail("x264 profile {}: refused", high ? "high" : "baseline");
  }
  param.i_level_idc = profile.level_idc;

  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) {
    return base::Fail("x264_encoder_open: refused {}x{} at {} fps", width, height, fps);
  }
  x264_encoder_parameters(encoder, &param);
  return H264Encoder(std::make_unique<Codec>(encoder, param), profile, width, height);
}

H264Encoder::H264Encoder(std::unique_ptr<Codec> codec, const CodecProfile& profile,
                         std::uint32_t width, std::uint32_t height)
    : codec_(std::move(codec)), output_(profile), width_(width), height_(height) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

base::Result<std::vector<EncodedFrame>> H264Encoder::Encode(ByteView picture,
                                                            std::uint64_t timestamp,
                                                            bool force_key) {
  const std::uint32_t expected = width_ * height_ * 3 / 2;
  if (picture.size() != expected) {
    return base::Fail("picture of {} bytes, not {}", picture.size(), expected);
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  // x264 copies the picture in before it returns, so the planes may point at the caller's bytes.
  auto* luma = const_cast<std::uint8_t*>(picture.data());
  in.img.plane[0] = luma;
  in.img.i_stride[0] = static_cast<int>(width_);
  in.img.plane[1] = luma + std::size_t{width_} * height_;
  in.img.i_stride[1] = static_cast<int>(width_);
  in.i_pts = static_cast<std::int64_t>(timestamp);
  in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;

  // Without B-frames, lookahead or frame threads the picture's access unit comes out of this
  // very call; a call that gives none is told to the loop as an empty list.
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(codec_->encoder(), &nals, &nal_count, &in, &out);
  if (size < 0) return base::Fail("x264_encoder_encode: failed ({})", size);
  std::vector<EncodedFrame> frames;
  if (size > 0) {
    // The payloads of one call lie one after the other in one buffer.
    auto frame =
        output_.Take(ByteView(nals[0].p_payload, static_cast<std::size_t>(size)), timestamp);
    if (!frame) return std::unexpected(frame.error());
    if (*frame) frames.push_back(std::move(**frame));
  }
  return frames;
}

void H264Encoder::SetBitrate(std::uint32_t kbps) {
  x264_param_t& param = codec_->param();
  SetRate(param, kbps);
  x264_encoder_reconfig(codec_->encoder(), &param);
}

std::uint32_t H264Encoder::HardwareEncoders() const { return 0; }
std::string_view H264Encoder::SoftwareName() const { return "x264"; }

}  // namespace velmora::helper::backend
