// The capture source of the Linux build: the capture loop on an X display.
#pragma once

#include <memory>
#include <string_view>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/backend/x11/capture_loop.h"

namespace velmora::helper::backend {

class X11Source final : public CaptureSource {
 public:
  // The desktop platform, when given, tells the loop the input desktop; the source owns it.
  explicit X11Source(LoopSetup setup, std::unique_ptr<desktop::DesktopPlatform> desktop = nullptr)
      : desktop_(std::move(desktop)), setup_(WithDesktop(std::move(setup), desktop_.get())) {}

  std::string_view Name() const override { return "x11"; }
  // The two H.264 codecs of the profile table, byte for byte.
  bool Supports(std::string_view codec) const override;
  void Run(const StartRequest& request, EventSender events,
           CommandReceiver commands) const override;

 private:
  static LoopSetup WithDesktop(LoopSetup setup, desktop::DesktopPlatform* desktop) {
    if (desktop != nullptr) setup.desktop = desktop;
    return setup;
  }

  // Used by one run at a time, on its capture thread.
  const std::unique_ptr<desktop::DesktopPlatform> desktop_;
  const LoopSetup setup_;
};

}  // namespace velmora::helper::backend
