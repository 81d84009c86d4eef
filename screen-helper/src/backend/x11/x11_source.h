// The capture source of the Linux build: the capture loop on an X display.
#pragma once

#include <string_view>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/backend/x11/capture_loop.h"

namespace velmora::helper::backend {

class X11Source final : public CaptureSource {
 public:
  explicit X11Source(LoopSetup setup) : setup_(std::move(setup)) {}

  std::string_view Name() const override { return "x11"; }
  // The two H.264 codecs of the profile table, byte for byte.
  bool Supports(std::string_view codec) const override;
  void Run(const StartRequest& request, EventSender events,
           CommandReceiver commands) const override;

 private:
  const LoopSetup setup_;
};

}  // namespace velmora::helper::backend
