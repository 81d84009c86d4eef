#include "screen-helper/src/backend/x11/input.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace velmora::helper::backend {
namespace {

struct FunctionKey {
  std::uint32_t keysym;
  std::uint16_t code;
  bool extended;
};

constexpr FunctionKey kFunctionKeys[] = {
    {0xFF08, 0x08, false},  // BackSpace
    {0xFF09, 0x09, false},  // Tab
    {0xFF0D, 0x0D, false},  // Return
    {0xFF13, 0x13, false},  // Pause
    {0xFF14, 0x91, false},  // Scroll_Lock
    {0xFF1B, 0x1B, false},  // Escape
    {0xFF50, 0x24, true},   // Home
    {0xFF51, 0x25, true},   // Left
    {0xFF52, 0x26, true},   // Up
    {0xFF53, 0x27, true},   // Right
    {0xFF54, 0x28, true},   // Down
    {0xFF55, 0x21, true},   // Page_Up
    {0xFF56, 0x22, true},   // Page_Down
    {0xFF57, 0x23, true},   // End
    {0xFF61, 0x2C, true},   // Print
    {0xFF63, 0x2D, true},   // Insert
    {0xFF67, 0x5D, true},   // Menu
    {0xFF7F, 0x90, false},  // Num_Lock
    {0xFF8D, 0x0D, true},   // KP_Enter
    {0xFFAA, 0x6A, false},  // KP_Multiply
    {0xFFAB, 0x6B, false},  // KP_Add
    {0xFFAD, 0x6D, false},  // KP_Subtract
    {0xFFAE, 0x6E, false},  // KP_Decimal
    {0xFFAF, 0x6F, true},   // KP_Divide
    {0xFFE1, 0xA0, false},  // Shift_L
    {0xFFE2, 0xA1, false},  // Shift_R
    {0xFFE3, 0xA2, false},  // Control_L
    {0xFFE4, 0xA3, true},   // Control_R
    {0xFFE5, 0x14, false},  // Caps_Lock
    {0xFFE9, 0xA4, false},  // Alt_L
    {0xFFEA, 0xA5, true},   // Alt_R
    {0xFFEB, 0x5B, true},   // Super_L
    {0xFFEC, 0x5C, true},   // Super_R
    {0xFFFF, 0x2E, true},   // Delete
};

std::optional<VirtualKey> FunctionKeyOf(std::uint32_t keysym) {
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {  // KP_0 .. KP_9
    return VirtualKey{static_cast<std::uint16_t>(0x60 + keysym - 0xFFB0), false};
  }
  if (keysym >= 0xFFBE && keysym <= 0xFFC9) {  // F1 .. F12
    return VirtualKey{static_cast<std::uint16_t>(0x70 + keysym - 0xFFBE), false};
  }
  for (const FunctionKey& key : kFunctionKeys) {
    if (key.keysym == keysym) return VirtualKey{key.code, key.extended};
  }
  return std::nullopt;
}

// The US-layout key of a punctuation mark, or 0.
std::uint16_t PunctuationKey(std::uint32_t c) {
  constexpr std::string_view kDigitRow = ")!@#$%^&*(";
  if (const auto at = kDigitRow.find(static_cast<char>(c)); at != std::string_view::npos) {
    return static_cast<std::uint16_t>(0x30 + at);
  }
  switch (c) {
    case ';':
    case ':':
      return 0xBA;
    case '=':
    case '+':
      return 0xBB;
    case ',':
    case '<':
      return 0xBC;
    case '-':
    case '_':
      return 0xBD;
    case '.':
    case '>':
      return 0xBE;
    case '/':
    case '?':
      return 0xBF;
    case '`':
    case '~':
      return 0xC0;
    case '[':
    case '{':
      return 0xDB;
    case '\\':
    case '|':
      return 0xDC;
    case ']':
    case '}':
      return 0xDD;
    case '\'':
    case '"':
      return 0xDE;
    default:
      return 0;
  }
}

bool IsShortcutModifier(std::uint32_t keysym) {
  return keysym == 0xFFE3 || keysym == 0xFFE4 || keysym == 0xFFE9 || keysym == 0xFFEA ||
         keysym == 0xFFEB || keysym == 0xFFEC;
}

}  // namespace

KeyAction KeysymMap(std::uint32_t keysym, bool shortcut) {
  std::uint32_t c = 0;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    c = keysym;
  } else if ((keysym & 0xFF000000) == 0x01000000) {
    c = keysym & 0xFFFFFF;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  } else if (const auto key = FunctionKeyOf(keysym)) {
    return *key;
  } else {
    return {};
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return {};
  if (!shortcut || c > 0x7E) return Character{c};
  if (c >= 'a' && c <= 'z') return VirtualKey{static_cast<std::uint16_t>(c - 'a' + 'A'), false};
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') {
    return VirtualKey{static_cast<std::uint16_t>(c), false};
  }
  if (const std::uint16_t key = PunctuationKey(c); key != 0) return VirtualKey{key, false};
  return Character{c};
}

std::vector<ButtonChange> ButtonChanges(std::uint8_t before, std::uint8_t after) {
  std::vector<ButtonChange> changes;
  for (int bit = 0; bit < kButtonCount; ++bit) {
    const bool was = (before >> bit) & 1;
    const bool is = (after >> bit) & 1;
    if (was != is) changes.push_back({bit, is});
  }
  return changes;
}

DesktopPoint PictureToDesktop(std::uint32_t x, std::uint32_t y, const OutputRect& output,
                              std::uint32_t width, std::uint32_t height) {
  const std::int64_t span_x = std::int64_t{output.right} - output.left;
  const std::int64_t span_y = std::int64_t{output.bottom} - output.top;
  return {output.left + std::int64_t{x} * span_x / std::max<std::int64_t>(width, 1),
          output.top + std::int64_t{y} * span_y / std::max<std::int64_t>(height, 1)};
}

void HeldInput::Pointer(InputInjector& injector, std::uint32_t x, std::uint32_t y,
                        std::uint8_t buttons, std::int32_t wheel, const OutputRect& output,
                        std::uint32_t width, std::uint32_t height) {
  // The move first, so that a click lands where the message points.
  injector.MovePointer(PictureToDesktop(x, y, output, width, height));
  for (const ButtonChange& change : ButtonChanges(buttons_, buttons)) {
    injector.Button(change.button, change.down);
  }
  buttons_ = buttons;
  if (wheel != 0) injector.Wheel(std::clamp(wheel, -8, 8));
}

void HeldInput::Key(InputInjector& injector, std::uint32_t keysym, bool down) {
  if (!down) {
    const auto held = keys_.find(keysym);
    if (held == keys_.end()) return;
    // The release repeats the press, even when the modifiers changed in between.
    const KeyAction action = held->second;
    keys_.erase(held);
    injector.Key(action, false);
    return;
  }
  if (keys_.contains(keysym)) return;
  const bool shortcut = std::any_of(keys_.begin(), keys_.end(), [](const auto& entry) {
    return IsShortcutModifier(entry.first);
  });
  const KeyAction action = KeysymMap(keysym, shortcut);
  if (std::holds_alternative<std::monostate>(action)) return;
  injector.Key(action, true);
  keys_.emplace(keysym, action);
}

void HeldInput::ReleaseAll(InputInjector& injector) {
  for (const auto& [keysym, action] : keys_) injector.Key(action, false);
  keys_.clear();
  for (const ButtonChange& change : ButtonChanges(buttons_, 0)) {
    injector.Button(change.button, change.down);
  }
  buttons_ = 0;
}

}  // namespace velmora::helper::backend
