// NV12 pictures to H.264 access units of the codec the viewer asked for, each key picture led by
// the parameter sets. One encoder per capture loop, used from the capture thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "screen-helper/src/backend/x11/annexb.h"
#include "screen-helper/src/backend/x11/codec_profile.h"

namespace velmora::helper::backend {

struct EncodedFrame {
  Bytes data;               // Annex B, at least one byte
  std::uint64_t timestamp;  // microseconds, the timestamp of the picture fed in the same call
  bool key;                 // holds an IDR slice
};

// How the encoder may use the processor. Frame threads are never used: each one delays every
// picture by a frame. More than one thread means slices encoded side by side.
struct EncoderTuning {
  int threads = 1;
};

// kbps x 1000 in 32 bits, 4294967295 when the product does not fit.
std::uint32_t BitsPerSecond(std::uint32_t kbps);

// The encoder's output side, shared by every platform: splits an access unit, keeps the latest
// parameter sets, leads key pictures with them and checks that the stream is the codec asked
// for.
class EncoderOutput {
 public:
  explicit EncoderOutput(const CodecProfile& profile) : profile_(&profile) {}

  // None for an empty access unit.
  base::Result<std::optional<EncodedFrame>> Take(ByteView access_unit, std::uint64_t timestamp);

  const std::optional<Bytes>& sps() const { return sps_; }
  const std::optional<Bytes>& pps() const { return pps_; }

 private:
  const CodecProfile* profile_;  // a row of kCodecProfiles, which lives for the whole program
  std::optional<Bytes> sps_;
  std::optional<Bytes> pps_;
};

class H264Encoder {
 public:
  // fps 0 is taken as 1; a key picture comes at least every two seconds.
  static base::Result<H264Encoder> Create(const CodecProfile& profile, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps,
                                          std::uint32_t bitrate_kbps, EncoderTuning tuning = {});
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();  // closes the encoder; output still inside it is dropped

  // picture is width x height NV12, exactly width x height x 3 / 2 bytes.
  base::Result<std::vector<EncodedFrame>> Encode(ByteView picture, std::uint64_t timestamp,
                                                 bool force_key);
  // Failures are dropped: the stream goes on at the old rate.
  void SetBitrate(std::uint32_t kbps);

  std::uint32_t HardwareEncoders() const;
  std::string_view SoftwareName() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const EncoderOutput& output() const { return output_; }

 private:
  class Codec;  // the platform's encoder
  H264Encoder(std::unique_ptr<Codec> codec, const CodecProfile& profile, std::uint32_t width,
              std::uint32_t height);

  std::unique_ptr<Codec> codec_;
  EncoderOutput output_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace velmora::helper::backend
