// The platform's capture source, the one velmora-screen ships with. The real backend's folder
// under screen-helper/src/backend/ defines it in a library named velmora_helper_platform; until
// that folder exists, a stand-in whose every start fails with "no_capture" is linked instead.
#pragma once

#include <memory>
#include <optional>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/common/desktop_choice.h"
#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper::backend {

// What the entry hands the platform's source. The log outlives the source.
struct PlatformSetup {
  DiagnosticLog& log;
  // Absent when the helper was started without --desktop.
  std::optional<DesktopChoice> choice;
};

std::unique_ptr<const CaptureSource> MakePlatformSource(const PlatformSetup& setup);

}  // namespace velmora::helper::backend
