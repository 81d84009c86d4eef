// The viewer's pointer and keys: picture pixels to desktop pixels, button and wheel changes, X11
// keysyms to the keys or characters injected, and the keys and buttons held down.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "screen-helper/src/backend/x11/screen_source.h"

namespace velmora::helper::backend {

// A key of the platform's virtual-key set (the US-layout key that types a character).
struct VirtualKey {
  std::uint16_t code = 0;
  bool extended = false;
  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};
// A character typed by its Unicode code point, whatever the layout.
struct Character {
  std::uint32_t code_point = 0;
  friend bool operator==(const Character&, const Character&) = default;
};
using KeyAction = std::variant<std::monostate, VirtualKey, Character>;

// What a keysym is injected as; shortcut is true while a Control, Alt or Super key is held, and
// then characters become the keys that type them, so that shortcuts reach applications.
KeyAction KeysymMap(std::uint32_t keysym, bool shortcut);

// Left, middle, right, X1, X2: the bits of a pointer message's button mask.
inline constexpr int kButtonCount = 5;
struct ButtonChange {
  int button = 0;  // bit number
  bool down = false;
  friend bool operator==(const ButtonChange&, const ButtonChange&) = default;
};
std::vector<ButtonChange> ButtonChanges(std::uint8_t before, std::uint8_t after);

// The captured output in desktop pixels: left, top, right, bottom.
struct OutputRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const OutputRect&, const OutputRect&) = default;
};
struct DesktopPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};
// A pixel of the encoded picture (width x height) to the desktop pixel it shows.
DesktopPoint PictureToDesktop(std::uint32_t x, std::uint32_t y, const OutputRect& output,
                              std::uint32_t width, std::uint32_t height);

// The platform's injection into the desktop the capture thread serves.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // An absolute move to a desktop pixel; points off the desktop go to its nearest edge.
  virtual void MovePointer(DesktopPoint point) = 0;
  virtual void Button(int button, bool down) = 0;
  // Steps away from the user when positive, already limited to -8..8.
  virtual void Wheel(std::int32_t steps) = 0;
  virtual void Key(const KeyAction& action, bool down) = 0;
  // Moves the pointer one pixel and back; gives the count of events accepted.
  virtual std::uint32_t NudgePointer() = 0;
};

// XTest into the display on Linux. The injector connects on first use and again after the display
// came back; input meant for a display that cannot be reached is dropped.
std::unique_ptr<InputInjector> MakeInputInjector(const ScreenSource& source);
// The same, connected now: a display without XTest is refused.
base::Result<std::unique_ptr<InputInjector>> OpenInputInjector(const ScreenSource& source);

// The keys and buttons the viewer holds down, so that every press gets its matching release.
// Lives on the capture thread with the loop.
class HeldInput {
 public:
  void Pointer(InputInjector& injector, std::uint32_t x, std::uint32_t y, std::uint8_t buttons,
               std::int32_t wheel, const OutputRect& output, std::uint32_t width,
               std::uint32_t height);
  void Key(InputInjector& injector, std::uint32_t keysym, bool down);
  // Every held key up, then every held button up; nothing is held afterwards.
  void ReleaseAll(InputInjector& injector);

  std::uint8_t buttons() const { return buttons_; }
  bool holds(std::uint32_t keysym) const { return keys_.contains(keysym); }

 private:
  std::uint8_t buttons_ = 0;
  std::unordered_map<std::uint32_t, KeyAction> keys_;  // HeldKeys
};

}  // namespace velmora::helper::backend
