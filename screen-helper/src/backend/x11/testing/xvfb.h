// Test peers on a private X display: the X server itself and an X client that draws on the
// screen, changes its size and watches the pointer and the keyboard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::helper::backend::testing {

// Xvfb on a display it chooses itself (so parallel tests never share one), killed at the end.
class Xvfb {
 public:
  static base::Result<std::unique_ptr<Xvfb>> Start(int width, int height);
  // On a number far above those the other tests' servers take, for tests that need the display
  // to stay gone after Stop().
  static base::Result<std::unique_ptr<Xvfb>> StartApart(int width, int height);
  explicit Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { Stop(); }

  const std::string& display() const { return display_; }
  // Ends the server now; the display is gone afterwards.
  void Stop();

 private:
  pid_t pid_;
  std::string display_;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// What the watching client saw: a pointer position, a button or a key with its keysym and the
// modifiers held.
struct SeenEvent {
  enum class Kind { kMotion, kButtonDown, kButtonUp, kKeyDown, kKeyUp } kind;
  int x = 0;
  int y = 0;
  unsigned button = 0;
  unsigned long keysym = 0;
  unsigned modifiers = 0;  // X's state mask at the event
};

class XClient {
 public:
  static base::Result<std::unique_ptr<XClient>> Open(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Fills a rectangle of the screen and waits until the server has drawn it.
  void Fill(int x, int y, int width, int height, Rgb colour);
  // Sets a text property of the root window.
  void SetRootProperty(const std::string& name, const std::string& value);
  // Shrinks (or restores) the screen through RandR; false when the server refused.
  bool Resize(int width, int height);
  struct State;
  explicit XClient(std::unique_ptr<State> state);

  // A window over the whole screen that takes the pointer and the keyboard.
  void Watch();
  // The next pointer or key event within the time, or none.
  std::optional<SeenEvent> Next(std::chrono::milliseconds within);
  // Where the pointer is now.
  std::pair<int, int> Pointer();
  // The key codes the keyboard map binds to no symbol.
  std::vector<int> UnboundKeyCodes();
  // How many changes of the keyboard map Next() has met so far.
  int MappingNotifies() const;

 private:
  std::unique_ptr<State> state_;
};

// A private server with a client on it.
struct TestScreen {
  std::unique_ptr<Xvfb> server;
  std::unique_ptr<XClient> client;
};
base::Result<TestScreen> StartScreen(int width, int height, bool apart = false);

}  // namespace velmora::helper::backend::testing
