// Injection on Linux: XTest into the display, keys found by keysym in the server's keyboard map;
// a character that no key types unshifted is bound to a spare key code for the moment.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "screen-helper/src/backend/x11/input.h"
#include "screen-helper/src/desktop/x11_connection_posix.h"

namespace velmora::helper::backend {

using desktop::XConnection;

namespace {

// The X keysym of the key a virtual key stands for (US layout, unshifted), or 0.
KeySym VirtualKeySym(const VirtualKey& key) {
  const std::uint16_t code = key.code;
  if (code >= 'A' && code <= 'Z') return XK_a + (code - 'A');
  if (code >= '0' && code <= '9') return XK_0 + (code - '0');
  if (code >= 0x60 && code <= 0x69) return XK_KP_0 + (code - 0x60);
  if (code >= 0x70 && code <= 0x7B) return XK_F1 + (code - 0x70);
  switch (code) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return key.extended ? XK_KP_Enter : XK_Return;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Page_Up;
    case 0x22:
      return XK_Page_Down;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return 0;
  }
}

KeySym CharacterSym(const Character& c) {
  const std::uint32_t cp = c.code_point;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

constexpr std::array<unsigned, kButtonCount> kXButtons{1, 2, 3, 8, 9};

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(ScreenSource source) : source_(std::move(source)) {}
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;
  ~XTestInjector() override { Unbind(); }

  base::Result<void> Connect() {
    auto connection = XConnection::Open(source_.display);
    if (!connection) return std::unexpected(connection.error());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension((*connection)->display(), &event_base, &error_base, &major, &minor)) {
      return base::Fail("the display {} has no XTest", source_.display);
    }
    connection_ = std::move(*connection);
    ReadKeyboard();
    return {};
  }

  void MovePointer(DesktopPoint point) override {
    if (!Ready()) return;
    Display* display = connection_->display();
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 1;
    unsigned height = 1;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(display, connection_->root(), &root_return, &x, &y, &width, &height, &border,
                 &depth);
    const auto px = std::clamp<std::int64_t>(point.x, 0, std::int64_t{width} - 1);
    const auto py = std::clamp<std::int64_t>(point.y, 0, std::int64_t{height} - 1);
    XTestFakeMotionEvent(display, -1, static_cast<int>(px), static_cast<int>(py), CurrentTime);
    XFlush(display);
  }

  void Button(int button, bool down) override {
    if (!Ready() || button < 0 || button >= kButtonCount) return;
    XTestFakeButtonEvent(connection_->display(), kXButtons[static_cast<std::size_t>(button)], down,
                         CurrentTime);
    XFlush(connection_->display());
  }

  void Wheel(std::int32_t steps) override {
    if (!Ready()) return;
    // Away from the user is button 4, towards the user button 5: one click a step.
    const unsigned button = steps > 0 ? 4 : 5;
    for (std::int32_t i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(connection_->display(), button, True, CurrentTime);
      XTestFakeButtonEvent(connection_->display(), button, False, CurrentTime);
    }
    XFlush(connection_->display());
  }

  void Key(const KeyAction& action, bool down) override {
    if (!Ready()) return;
    KeySym sym = 0;
    if (const auto* key = std::get_if<VirtualKey>(&action)) sym = VirtualKeySym(*key);
    if (const auto* character = std::get_if<Character>(&action)) sym = CharacterSym(*character);
    if (sym == 0) return;
    KeyCode code = 0;
    if (down) {
      code = CodeFor(sym, std::holds_alternative<Character>(action));
      if (code == 0) return;
      pressed_[sym] = code;
    } else {
      const auto held = pressed_.find(sym);
      if (held == pressed_.end()) return;
      code = held->second;
      pressed_.erase(held);
    }
    // A character is that character: Shift or Caps Lock on the server would change what its
    // key types, so they are lifted around it.
    const Lifted lifted = std::holds_alternative<Character>(action) ? LiftShiftAndLock() : Lifted{};
    XTestFakeKeyEvent(connection_->display(), code, down, CurrentTime);
    Restore(lifted);
    XFlush(connection_->display());
  }

  std::uint32_t NudgePointer() override {
    if (!Ready()) return 0;
    Display* display = connection_->display();
    Window root_return = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, connection_->root(), &root_return, &child, &x, &y, &window_x,
                       &window_y, &mask)) {
      return 0;
    }
    const int accepted = XTestFakeRelativeMotionEvent(display, x <= 0 ? 1 : -1, 0, CurrentTime);
    XWarpPointer(display, None, connection_->root(), 0, 0, 0, 0, x, y);
    XFlush(display);
    return accepted != 0 ? 1 : 0;
  }

 private:
  // Connected, reconnecting once a broken connection is noticed; keys held on the old server are
  // gone with it.
  bool Ready() {
    if (connection_ != nullptr && !connection_->lost()) return true;
    connection_.reset();
    pressed_.clear();
    return Connect().has_value();
  }

  // Shift and Lock as the server held them before they were lifted.
  struct Lifted {
    unsigned locked = 0;
    unsigned latched = 0;
    std::vector<KeyCode> shift_keys;  // keys down that hold Shift
  };

  Lifted LiftShiftAndLock() {
    constexpr unsigned kMask = ShiftMask | LockMask;
    Display* display = connection_->display();
    XkbStateRec state{};
    Lifted lifted;
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success || (state.mods & kMask) == 0) {
      return lifted;
    }
    lifted.locked = state.locked_mods & kMask;
    lifted.latched = state.latched_mods & kMask;
    if (lifted.locked != 0) XkbLockModifiers(display, XkbUseCoreKbd, lifted.locked, 0);
    if (lifted.latched != 0) XkbLatchModifiers(display, XkbUseCoreKbd, lifted.latched, 0);
    if ((state.base_mods & ShiftMask) != 0) {
      std::array<char, 32> down{};
      XQueryKeymap(display, down.data());
      if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int i = 0; i < map->max_keypermod; ++i) {
          const KeyCode code = map->modifiermap[ShiftMapIndex * map->max_keypermod + i];
          if (code != 0 && (down[code / 8] & (1 << (code % 8))) != 0) {
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            lifted.shift_keys.push_back(code);
          }
        }
        XFreeModifiermap(map);
      }
    }
    return lifted;
  }

  void Restore(const Lifted& lifted) {
    Display* display = connection_->display();
    for (const KeyCode code : lifted.shift_keys) {
      XTestFakeKeyEvent(display, code, True, CurrentTime);
    }
    if (lifted.latched != 0) {
      XkbLatchModifiers(display, XkbUseCoreKbd, lifted.latched, lifted.latched);
    }
    if (lifted.locked != 0) XkbLockModifiers(display, XkbUseCoreKbd, lifted.locked, lifted.locked);
  }

  void ReadKeyboard() {
    Display* display = connection_->display();
    XDisplayKeycodes(display, &min_code_, &max_code_);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code_),
                                      max_code_ - min_code_ + 1, &per_code);
    unshifted_.clear();
    spare_.clear();
    for (int code = min_code_; code <= max_code_; ++code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_code_) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        spare_.push_back({.code = static_cast<KeyCode>(code)});
      } else if (syms[0] != NoSymbol) {
        unshifted_.try_emplace(syms[0], static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  // The key that gives sym without Shift. A character no such key types is bound to a spare key
  // code: the one already bound to it, else one not held, never bound or bound longest ago. Each
  // binding tells every client of the display, so a binding stays until the end; with every
  // spare code held the character is dropped.
  KeyCode CodeFor(KeySym sym, bool character) {
    if (const auto found = unshifted_.find(sym); found != unshifted_.end()) return found->second;
    // A letter's key gives its lower case unshifted; the Shift the viewer holds does the rest.
    if (!character) return XKeysymToKeycode(connection_->display(), sym);
    if (const auto bound = std::ranges::find(spare_, sym, &Spare::bound); bound != spare_.end()) {
      return bound->code;
    }
    Spare* oldest = nullptr;
    for (Spare& spare : spare_) {
      if (Held(spare.code)) continue;
      if (oldest == nullptr || spare.bound_at < oldest->bound_at) oldest = &spare;
    }
    if (oldest == nullptr) return 0;
    std::array<KeySym, 2> syms{sym, sym};
    XChangeKeyboardMapping(connection_->display(), oldest->code, 2, syms.data(), 1);
    XSync(connection_->display(), False);
    oldest->bound = sym;
    oldest->bound_at = ++bindings_;
    return oldest->code;
  }

  bool Held(KeyCode code) const {
    return std::ranges::any_of(pressed_, [&](const auto& entry) { return entry.second == code; });
  }

  // The spare codes as they were: bound to nothing. Keys still down go up first.
  void Unbind() {
    if (connection_ == nullptr || connection_->lost()) return;
    Display* display = connection_->display();
    for (const auto& [sym, code] : pressed_) XTestFakeKeyEvent(display, code, False, CurrentTime);
    pressed_.clear();
    for (Spare& spare : spare_) {
      if (spare.bound == NoSymbol) continue;
      KeySym nothing = NoSymbol;
      XChangeKeyboardMapping(display, spare.code, 1, &nothing, 1);
      spare.bound = NoSymbol;
    }
    XSync(display, False);
  }

  ScreenSource source_;
  std::unique_ptr<XConnection> connection_;
  int min_code_ = 8;
  int max_code_ = 255;
  std::unordered_map<KeySym, KeyCode> unshifted_;
  // Key codes the keyboard map leaves without symbols, for characters no key types.
  struct Spare {
    KeyCode code = 0;
    KeySym bound = NoSymbol;     // what this injector bound it to
    std::uint64_t bound_at = 0;  // the binding's serial; 0 never bound
  };
  std::vector<Spare> spare_;
  std::uint64_t bindings_ = 0;
  std::unordered_map<KeySym, KeyCode> pressed_;
};

}  // namespace

std::unique_ptr<InputInjector> MakeInputInjector(const ScreenSource& source) {
  return std::make_unique<XTestInjector>(source);
}

base::Result<std::unique_ptr<InputInjector>> OpenInputInjector(const ScreenSource& source) {
  auto injector = std::make_unique<XTestInjector>(source);
  if (auto connected = injector->Connect(); !connected) return std::unexpected(connected.error());
  return injector;
}

}  // namespace velmora::helper::backend
