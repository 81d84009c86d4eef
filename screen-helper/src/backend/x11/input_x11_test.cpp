// Injection seen by a real X client on a private server.
#include <gtest/gtest.h>

#include <thread>

#include "screen-helper/src/backend/x11/input.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"

namespace velmora::helper::backend {
namespace {

using namespace std::chrono_literals;
using testing::SeenEvent;
using Kind = testing::SeenEvent::Kind;

constexpr unsigned kShiftMask = 1;
constexpr unsigned kLockMask = 2;
constexpr unsigned kControlMask = 4;

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto screen = testing::StartScreen(800, 600);
    ASSERT_TRUE(screen) << screen.error().Message();
    xvfb_ = std::move(screen->server);
    client_ = std::move(screen->client);
    client_->Watch();
    auto injector = OpenInputInjector({xvfb_->display()});
    ASSERT_TRUE(injector) << injector.error().Message();
    injector_ = std::move(*injector);
  }

  // The next event of the kinds asked for; motion is skipped unless asked for.
  std::optional<SeenEvent> NextOf(std::initializer_list<Kind> kinds) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = client_->Next(100ms);
      if (!seen) continue;
      for (Kind kind : kinds) {
        if (seen->kind == kind) return seen;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::XClient> client_;
  std::unique_ptr<InputInjector> injector_;
  HeldInput held_;
};

TEST_F(Injection, PointerMovesClicksAndWheel) {
  const OutputRect screen{0, 0, 800, 600};
  // The picture is half the screen's size: picture pixels scale up.
  held_.Pointer(*injector_, 200, 150, 0, 0, screen, 400, 300);
  auto moved = NextOf({Kind::kMotion});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 400);
  EXPECT_EQ(moved->y, 300);
  EXPECT_EQ(client_->Pointer(), std::make_pair(400, 300));

  // Left down, then left up and right down; the X1 button; the wheel away and towards.
  held_.Pointer(*injector_, 10, 20, 0b00001, 0, screen, 400, 300);
  auto left = NextOf({Kind::kButtonDown});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->button, 1U);
  EXPECT_EQ(left->x, 20);  // the move came first
  EXPECT_EQ(left->y, 40);
  held_.Pointer(*injector_, 10, 20, 0b00100, 0, screen, 400, 300);
  auto up = NextOf({Kind::kButtonUp, Kind::kButtonDown});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind, Kind::kButtonUp);
  EXPECT_EQ(up->button, 1U);
  auto right = NextOf({Kind::kButtonDown});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->button, 3U);
  held_.Pointer(*injector_, 10, 20, 0b01100, 2, screen, 400, 300);
  std::vector<unsigned> downs;
  for (int i = 0; i < 3; ++i) {
    auto seen = NextOf({Kind::kButtonDown});
    ASSERT_TRUE(seen);
    downs.push_back(seen->button);
  }
  EXPECT_EQ(downs, (std::vector<unsigned>{8, 4, 4}));
  held_.Pointer(*injector_, 10, 20, 0b01100, -1, screen, 400, 300);
  auto towards = NextOf({Kind::kButtonDown});
  ASSERT_TRUE(towards);
  EXPECT_EQ(towards->button, 5U);
  auto click_end = NextOf({Kind::kButtonUp});  // a wheel step is a whole click
  ASSERT_TRUE(click_end);
  EXPECT_EQ(click_end->button, 5U);

  // Releasing everything lets go of right and X1.
  held_.ReleaseAll(*injector_);
  std::vector<unsigned> ups;
  for (int i = 0; i < 2; ++i) {
    auto seen = NextOf({Kind::kButtonUp});
    ASSERT_TRUE(seen);
    ups.push_back(seen->button);
  }
  EXPECT_EQ(ups, (std::vector<unsigned>{3, 8}));

  // Off the picture lands on the screen's edge; the nudge moves and comes back.
  held_.Pointer(*injector_, 8191, 8191, 0, 0, screen, 400, 300);
  ASSERT_TRUE(NextOf({Kind::kMotion}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client_->Pointer(), std::make_pair(799, 599));
  EXPECT_EQ(injector_->NudgePointer(), 1U);
  auto nudged = NextOf({Kind::kMotion});
  ASSERT_TRUE(nudged);
  EXPECT_EQ(nudged->x, 798);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client_->Pointer(), std::make_pair(799, 599));
}

TEST_F(Injection, KeysArriveWithTheirKeysyms) {
  struct Press {
    std::uint32_t keysym;
    unsigned long want;  // the keysym the client reads
    unsigned modifiers;  // held when it arrives
  };
  // Characters type themselves, upper case and symbols included, and characters no key has.
  for (const Press press :
       {Press{0x61, 0x61, 0}, Press{0x41, 0x41, 0}, Press{0x21, 0x21, 0}, Press{0xE9, 0xE9, 0},
        Press{0x100263A, 0x100263A, 0}, Press{0xFF0D, 0xFF0D, 0}, Press{0xFF8D, 0xFF8D, 0},
        Press{0xFF51, 0xFF51, 0}, Press{0xFFBF, 0xFFBF, 0}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << press.keysym);
    held_.Key(*injector_, press.keysym, true);
    auto down = NextOf({Kind::kKeyDown});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->keysym, press.want);
    held_.Key(*injector_, press.keysym, false);
    auto up = NextOf({Kind::kKeyUp});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->keysym, press.want);
  }

  // With Control held a letter is its key, and its release matches even after Control went up.
  held_.Key(*injector_, 0xFFE3, true);
  ASSERT_TRUE(NextOf({Kind::kKeyDown}));
  held_.Key(*injector_, 0x61, true);
  auto shortcut = NextOf({Kind::kKeyDown});
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->keysym, 0x61U);
  EXPECT_NE(shortcut->modifiers & kControlMask, 0U);
  held_.Key(*injector_, 0xFFE3, false);
  ASSERT_TRUE(NextOf({Kind::kKeyUp}));
  held_.Key(*injector_, 0x61, false);
  auto released = NextOf({Kind::kKeyUp});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->keysym, 0x61U);
  EXPECT_EQ(released->modifiers & (kControlMask | kShiftMask), 0U);

  // A held key is let go when everything is released.
  held_.Key(*injector_, 0x7A, true);
  ASSERT_TRUE(NextOf({Kind::kKeyDown}));
  held_.ReleaseAll(*injector_);
  auto let_go = NextOf({Kind::kKeyUp});
  ASSERT_TRUE(let_go);
  EXPECT_EQ(let_go->keysym, 0x7AU);
}

// A character is that character whatever Shift and Caps Lock hold on the server; the modifiers
// are back in place for the keys that follow.
TEST_F(Injection, CharactersComeOutAsThemselvesWhateverShiftAndCapsLockHold) {
  // The next key event but Shift's own (lifted and put back around a character).
  const auto next_key = [&](Kind kind) {
    std::optional<SeenEvent> seen;
    while ((seen = NextOf({kind})) && (seen->keysym == 0xFFE1 || seen->keysym == 0xFFE2)) {
    }
    return seen;
  };
  const auto type = [&](std::uint32_t keysym) {
    held_.Key(*injector_, keysym, true);
    auto down = next_key(Kind::kKeyDown);
    held_.Key(*injector_, keysym, false);
    auto up = next_key(Kind::kKeyUp);
    EXPECT_TRUE(up);
    if (up && down) {
      EXPECT_EQ(up->keysym, down->keysym);
    }
    return down;
  };
  struct Typed {
    std::uint32_t keysym;
    unsigned long want;
  };
  const Typed typed[] = {{0x31, 0x31}, {0x61, 0x61}, {0x3B, 0x3B}, {0x41, 0x41}, {0xE9, 0xE9}};

  held_.Key(*injector_, 0xFFE1, true);  // the viewer holds Shift
  ASSERT_TRUE(NextOf({Kind::kKeyDown}));
  for (const Typed& t : typed) {
    SCOPED_TRACE(::testing::Message() << "shift " << std::hex << t.keysym);
    auto down = type(t.keysym);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->keysym, t.want);
  }
  auto tab = type(0xFF09);  // a key, not a character: Shift is still there for it
  ASSERT_TRUE(tab);
  EXPECT_NE(tab->modifiers & kShiftMask, 0U);
  held_.Key(*injector_, 0xFFE1, false);
  ASSERT_TRUE(NextOf({Kind::kKeyUp}));

  ASSERT_TRUE(type(0xFFE5));  // Caps Lock on
  for (const Typed& t : typed) {
    SCOPED_TRACE(::testing::Message() << "caps " << std::hex << t.keysym);
    auto down = type(t.keysym);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->keysym, t.want);
  }
  tab = type(0xFF09);
  ASSERT_TRUE(tab);
  EXPECT_NE(tab->modifiers & kLockMask, 0U);
  ASSERT_TRUE(type(0xFFE5));  // and off again
}

// Characters that no key types borrow spare key codes: a binding is kept for the next time,
// a held character keeps its code, and the keyboard map is as it was after the session.
TEST_F(Injection, SpareKeyCodesAreReusedNeverTakenFromAHeldCharacterAndGiveBack) {
  const std::vector<int> spare = client_->UnboundKeyCodes();
  ASSERT_FALSE(spare.empty());

  // The same character twice: one binding, so the display's clients hear of it once.
  int notified = 0;
  for (int round = 0; round < 2; ++round) {
    held_.Key(*injector_, 0x100263A, true);
    auto down = NextOf({Kind::kKeyDown});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->keysym, 0x100263AU);
    held_.Key(*injector_, 0x100263A, false);
    ASSERT_TRUE(NextOf({Kind::kKeyUp}));
    if (round == 0) notified = client_->MappingNotifies();
  }
  EXPECT_GT(notified, 0);
  EXPECT_EQ(client_->MappingNotifies(), notified);

  // One more character held than there are spare codes: the last finds none free.
  const auto character = [](std::size_t i) { return std::uint32_t{0x1004E00} + std::uint32_t(i); };
  for (std::size_t i = 0; i < spare.size(); ++i) {
    held_.Key(*injector_, character(i), true);
    auto down = NextOf({Kind::kKeyDown});
    ASSERT_TRUE(down) << i;
    ASSERT_EQ(down->keysym, character(i));
  }
  held_.Key(*injector_, character(spare.size()), true);
  std::optional<SeenEvent> extra;
  while ((extra = client_->Next(300ms)) && extra->kind == Kind::kMotion) {
  }
  EXPECT_FALSE(extra) << "pressed " << std::hex << extra->keysym;
  // Each release is of the character pressed on that code.
  for (std::size_t i = 0; i <= spare.size(); ++i) {
    held_.Key(*injector_, character(i), false);
    if (i == spare.size()) break;
    auto up = NextOf({Kind::kKeyUp});
    ASSERT_TRUE(up) << i;
    EXPECT_EQ(up->keysym, character(i));
  }

  injector_.reset();
  EXPECT_EQ(client_->UnboundKeyCodes(), spare);
}

}  // namespace
}  // namespace velmora::helper::backend
