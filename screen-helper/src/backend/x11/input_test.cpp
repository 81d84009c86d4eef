#include "screen-helper/src/backend/x11/input.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::helper::backend {
namespace {

KeyAction Vk(std::uint16_t code, bool extended = false) { return VirtualKey{code, extended}; }
KeyAction Char(std::uint32_t c) { return Character{c}; }

TEST(KeysymMap, Table) {
  struct Case {
    std::uint32_t keysym;
    bool shortcut;
    KeyAction want;
  };
  const Case cases[] = {
      {0x61, false, Char('a')},  // a types itself
      {0x61, true, Vk(0x41)},    // with Control held, the A key
      {0x41, true, Vk(0x41)},
      {0x37, true, Vk(0x37)},
      {0x20, true, Vk(0x20)},
      {0x21, true, Vk(0x31)},  // ! is on the 1 key; Shift comes from the viewer
      {0x40, true, Vk(0x32)},
      {0x29, true, Vk(0x30)},
      {0x3A, true, Vk(0xBA)},
      {0x2B, true, Vk(0xBB)},
      {0x3C, true, Vk(0xBC)},
      {0x5F, true, Vk(0xBD)},
      {0x3E, true, Vk(0xBE)},
      {0x3F, true, Vk(0xBF)},
      {0x7E, true, Vk(0xC0)},
      {0x7B, true, Vk(0xDB)},
      {0x7C, true, Vk(0xDC)},
      {0x7D, true, Vk(0xDD)},
      {0x22, true, Vk(0xDE)},
      {0xE9, true, Char(0xE9)},  // above 0x7E stays a character
      {0xE9, false, Char(0xE9)},
      {0xA0, false, Char(0xA0)},
      {0x100263A, false, Char(0x263A)},
      {0x101F600, false, Char(0x1F600)},
      {0x100D800, false, {}},  // a surrogate is no character
      {0x1110000, false, {}},
      {0x1000041, true, Vk(0x41)},  // a Unicode keysym of a letter
      {0x100001F, false, {}},       // control characters give nothing
      {0x1000085, false, {}},
      {0x7F, false, {}},
      {0x19, false, {}},
      {0xFF0D, false, Vk(0x0D)},
      {0xFF8D, false, Vk(0x0D, true)},  // KP_Enter is the extended Return
      {0xFF08, false, Vk(0x08)},
      {0xFF14, false, Vk(0x91)},
      {0xFF50, false, Vk(0x24, true)},
      {0xFF57, false, Vk(0x23, true)},
      {0xFF67, false, Vk(0x5D, true)},
      {0xFFAF, false, Vk(0x6F, true)},
      {0xFFB0, false, Vk(0x60)},
      {0xFFB9, false, Vk(0x69)},
      {0xFFBE, false, Vk(0x70)},
      {0xFFC9, false, Vk(0x7B)},
      {0xFFBA, false, {}},  // between the keypad digits and F1
      {0xFFBD, false, {}},
      {0xFFCA, false, {}},  // F13
      {0xFFE3, true, Vk(0xA2)},
      {0xFFE4, false, Vk(0xA3, true)},
      {0xFFEA, false, Vk(0xA5, true)},
      {0xFFEB, false, Vk(0x5B, true)},
      {0xFFFF, false, Vk(0x2E, true)},
      {0xFF95, false, {}},  // KP_Home
      {0xFE03, false, {}},  // ISO_Level3_Shift
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeysymMap(c.keysym, c.shortcut), c.want) << std::hex << c.keysym << " " << c.shortcut;
  }
}

TEST(Pointer, PicturePixelsToDesktopPixels) {
  const OutputRect screen{0, 0, 1920, 1080};
  EXPECT_EQ(PictureToDesktop(0, 0, screen, 1280, 720), (DesktopPoint{0, 0}));
  EXPECT_EQ(PictureToDesktop(640, 360, screen, 1280, 720), (DesktopPoint{960, 540}));
  // Beyond the picture is beyond the output; the injector keeps it on the desktop.
  EXPECT_EQ(PictureToDesktop(8191, 0, screen, 1280, 720), (DesktopPoint{12286, 0}));
  const OutputRect second{1920, -200, 3200, 824};
  EXPECT_EQ(PictureToDesktop(0, 0, second, 1280, 1024), (DesktopPoint{1920, -200}));
  EXPECT_EQ(PictureToDesktop(1, 1, second, 0, 0), (DesktopPoint{3200, 824}));

  EXPECT_EQ(ButtonChanges(0b001, 0b100), (std::vector<ButtonChange>{{0, false}, {2, true}}));
  EXPECT_TRUE(ButtonChanges(0b10101, 0b10101).empty());
  EXPECT_EQ(
      ButtonChanges(0b11111, 0),
      (std::vector<ButtonChange>{{0, false}, {1, false}, {2, false}, {3, false}, {4, false}}));
}

// Records what would be injected, in order.
class Recorder final : public InputInjector {
 public:
  void MovePointer(DesktopPoint point) override {
    log += "move " + std::to_string(point.x) + "," + std::to_string(point.y) + ";";
  }
  void Button(int button, bool down) override {
    log += "button " + std::to_string(button) + (down ? " down;" : " up;");
  }
  void Wheel(std::int32_t steps) override { log += "wheel " + std::to_string(steps) + ";"; }
  void Key(const KeyAction& action, bool down) override {
    if (const auto* key = std::get_if<VirtualKey>(&action))
      log += "vk " + std::to_string(key->code);
    if (const auto* c = std::get_if<Character>(&action))
      log += "char " + std::to_string(c->code_point);
    log += down ? " down;" : " up;";
  }
  std::uint32_t NudgePointer() override { return 1; }
  std::string log;
};

TEST(HeldInput, EveryPressGetsItsOwnRelease) {
  Recorder injector;
  HeldInput held;
  const OutputRect screen{0, 0, 1920, 1080};
  held.Pointer(injector, 640, 360, 0b001, 0, screen, 1280, 720);
  held.Pointer(injector, 640, 360, 0b100, 12, screen, 1280, 720);  // wheel limited to 8
  held.Pointer(injector, 0, 0, 0b100, -3, screen, 1280, 720);
  EXPECT_EQ(injector.log,
            "move 960,540;button 0 down;move 960,540;button 0 up;button 2 down;wheel 8;"
            "move 0,0;wheel -3;");

  injector.log.clear();
  held.Key(injector, 0xFFE3, true);  // Control_L
  held.Key(injector, 0x61, true);    // a, as the A key while Control is held
  held.Key(injector, 0x61, true);    // a repeated press sends nothing
  held.Key(injector, 0xFFE3, false);
  held.Key(injector, 0x61, false);   // still the A key's release
  held.Key(injector, 0x61, false);   // not held: nothing
  held.Key(injector, 0xFFCA, true);  // no mapping: nothing, and not held
  EXPECT_FALSE(held.holds(0xFFCA));
  held.Key(injector, 0x62, true);  // b without Control types the character
  EXPECT_EQ(injector.log, "vk 162 down;vk 65 down;vk 162 up;vk 65 up;char 98 down;");

  injector.log.clear();
  held.ReleaseAll(injector);
  EXPECT_EQ(injector.log, "char 98 up;button 2 up;");
  EXPECT_EQ(held.buttons(), 0);
  EXPECT_FALSE(held.holds(0x62));
  held.Key(injector, 0x62, false);  // released already
  EXPECT_EQ(injector.log, "char 98 up;button 2 up;");
}

}  // namespace
}  // namespace velmora::helper::backend
