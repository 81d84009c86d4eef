// Pictures of the console's screen: one output (monitor), copied out as BGRA rows when it changed.
// Made, used and dropped on the capture thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "screen-helper/src/backend/x11/annexb.h"
#include "screen-helper/src/backend/x11/input.h"
#include "screen-helper/src/backend/x11/screen_source.h"

namespace velmora::helper::backend {

// The capture cannot go on (the display went away, or the output changed its size): drop it and
// make a new one. Tested with base::Is.
inline const base::Error kAccessLost{"access lost"};

// B, G, R, A bytes a pixel, rows top to bottom, stride bytes apart (at least width x 4).
struct Picture {
  ByteView bytes;  // valid until the next Acquire() or the end of the capture
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class DesktopCapture {
 public:
  // Chooses the output at (0, 0), else the first one listed.
  static base::Result<DesktopCapture> Create(const ScreenSource& source);
  DesktopCapture(DesktopCapture&&) noexcept;
  DesktopCapture& operator=(DesktopCapture&&) noexcept;
  ~DesktopCapture();

  // A picture when the screen changed since the last one (the first acquire always gives one),
  // none when it did not; never waits. kAccessLost or a text on failure.
  base::Result<std::optional<Picture>> Acquire();

  // The outcome of the last acquire: "none", "timeout", "copied" or "copy_failed".
  std::string_view last_acquire() const { return last_acquire_; }
  std::uint64_t pictures() const { return pictures_; }
  // The output's place on the desktop, in desktop pixels.
  const OutputRect& output() const { return output_; }
  // The display's dots per inch, 96 when it does not say.
  std::uint32_t dpi() const { return dpi_; }

 private:
  class Screen;  // the platform's capture
  DesktopCapture(std::unique_ptr<Screen> screen, OutputRect output, std::uint32_t dpi);

  std::unique_ptr<Screen> screen_;
  OutputRect output_;
  std::uint32_t dpi_;
  std::string_view last_acquire_ = "none";
  std::uint64_t pictures_ = 0;
};

}  // namespace velmora::helper::backend
