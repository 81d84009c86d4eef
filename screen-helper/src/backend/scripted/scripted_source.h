// A capture source that plays a script instead of capturing: it reports its start, sends made-up
// pictures at the requested rate and tells every command it takes as a diagnostic line. Tests
// and the test-only program velmora-screen-scripted use it in place of the platform's capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/common/desktop_choice.h"
#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper::backend {

struct Script {
  // The start fails with this code instead of reporting stream facts.
  std::optional<HelperErrorCode> start_failure;
  // The picture size reported; 0 takes the request's largest size, at most 1280 x 720.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dpr = 100;
  // Bytes of every picture (an Annex B start code, a slice header byte, then filler).
  std::size_t picture_bytes = 64;
  // After this many pictures the capture fails with "failed"; 0 never.
  uint64_t fail_after = 0;
  // Runs the input desktop watch on the X display of DISPLAY when capture starts, as a real
  // capture thread does, so it may end the process with 20, 21 or 22.
  bool watch_desktop = false;
};

// "key=value,key=value" with the keys start_failure (an error word), width, height, dpr,
// picture_bytes, fail_after and watch_desktop (0 or 1); an empty text is the default script.
base::Result<Script> ParseScript(std::string_view text);

class ScriptedSource final : public CaptureSource {
 public:
  // The log outlives the source.
  ScriptedSource(Script script, DiagnosticLog& log, std::optional<DesktopChoice> choice = {})
      : script_(script), log_(log), choice_(choice) {}

  std::string_view Name() const override { return "scripted"; }
  // The two H.264 codecs, as a real encoder would.
  bool Supports(std::string_view codec) const override;
  void Run(const StartRequest& request, EventSender events,
           CommandReceiver commands) const override;

 private:
  const Script script_;
  DiagnosticLog& log_;
  const std::optional<DesktopChoice> choice_;
};

}  // namespace velmora::helper::backend
